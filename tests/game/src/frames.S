# The game's frame loop sites (frames.c): the five places the runtime hooks once per frame, the
# view set-up routine and the world drawing routine that in-between frames call again, the
# pointer to the view structure the game draws with, and a call of grDrawTriangle from one of
# the game's background-drawing sites (which tells the runtime that a 3D view was drawn).

        # void world_draw(view): EAX the view (0 main, 2 mirror); the body is world_draw_c. Five
        # bytes without a branch first, where a hook may go (the menu probe's).
        .section .site.349b8,"ax",@progbits
        .globl world_draw
world_draw:
        nop
        nop
        nop
        nop
        nop
        pushal
        cld
        pushl %eax
        call world_draw_c
        addl $4, %esp
        popal
        ret

        # Five-byte routines at the hooked places of the frame loop.
        .macro frame_point name, section
        .section \section,"ax",@progbits
        .globl \name
\name:
        nop
        nop
        nop
        nop
        nop
        ret
        .endm
        frame_point frame_end_point, .site.4b6c4
        frame_point hud_point, .site.4e224
        frame_point menu_timer_point, .site.4f6de
        frame_point race_timer_point, .site.4f780
        frame_point frame_start_point, .site.4f793

        # void view_setup(EAX, EDX, EBX, ECX): keeps its registers and counts its calls.
        .section .site.53300,"ax",@progbits
        .globl view_setup, setup_registers, setup_calls
view_setup:
        movl %eax, setup_registers
        movl %edx, setup_registers + 4
        movl %ebx, setup_registers + 8
        movl %ecx, setup_registers + 12
        incl setup_calls
        ret
        .data
setup_registers:
        .long 0, 0, 0, 0
setup_calls:
        .long 0

        # The view structure the game draws with (a dword in the code object, as the game's).
        .section .site.81e0c,"awx",@progbits
        .globl current_view
current_view:
        .long 0

        # void background_triangle(a, b, c): grDrawTriangle called so that it returns to the
        # game's background site 0xCB99F.
        .section .site.cb98e,"ax",@progbits
        .globl background_triangle
background_triangle:
        pushl 12(%esp)
        pushl 12(%esp)
        pushl 12(%esp)
        call glide_stubs + 5 * 34       # grDrawTriangle@12 (stdcall), at 0xcb99a
        ret

        .section .note.GNU-stack,"",@progbits
