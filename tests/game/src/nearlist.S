# The place where the game has built a draw list (0x7BA2D, the list in ESI), which the
# near-geometry check observes (nearlist.c): it adds 1 to EAX.

        .section .site.7ba2d,"ax",@progbits
        .globl list_built_site
list_built_site:
        leal 1(%eax), %eax
        movl %edx, %edx
        ret

        .section .note.GNU-stack,"",@progbits
