# The native dynamics' places in the game's code (dynamics.c): the pointer to the scene-instance
# table, the game's two level-of-detail thresholds, and the routine that puts the scene
# instances of a view on screen, which the native path skips while it draws the scene.

        .macro site address
        .section .site.\address,"ax",@progbits
        .endm

        # The scene-instance table's address.
        site 7bb7c
        .globl game_instance_table
game_instance_table:    .long 0

        # The two level-of-detail thresholds (distances).
        site 81e60
        .globl game_lod_thresholds
game_lod_thresholds:    .long 0, 0

        # void scene_instances(void): the game draws its scene instances (one marker triangle).
        # The runtime hooks its first five bytes and returns at once when the native path draws.
        site 81fbc
        .globl scene_instances
scene_instances:
        nop
        nop
        nop
        nop
        nop
        pushal
        cld
        call scene_instances_c
        popal
        ret

        .section .note.GNU-stack,"",@progbits
