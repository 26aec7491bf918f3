# The menus' hooked places (menus.c): the menu frame's start, the set-up of the menu objects
# and the drawing of their view. Each counts its calls in menu_calls (after five bytes a hook
# may take), so that the area sees the game's routine ran on after the runtime's hook.

        .macro menu_point name, section, counter
        .section \section,"ax",@progbits
        .globl \name
\name:
        nop
        nop
        nop
        nop
        nop
        incl \counter
        ret
        .endm
        menu_point menu_frame_start_point, .site.4f6f1, menu_calls
        menu_point menu_objects, .site.78d10, menu_calls+4
        menu_point menu_objects_view, .site.78d56, menu_calls+8

        .data
        .globl menu_calls
menu_calls:     .long 0, 0, 0

        .section .note.GNU-stack,"",@progbits
