# The read through ES that the game first runs while an in-between frame draws its view again
# (between.c): it faults natively and is translated into a stub, the jump over it patched then.
# Written as bytes at a fixed place, so that the tests find the translated run at link 0x7BA64.

        .section .site.7ba60,"ax",@progbits
        .globl between_es_read
        # uint32_t between_es_read(uint32_t offset): es:[offset]; the read and the two NOPs after
        # it form one translated run of five bytes.
between_es_read:                        # 0x7ba60
        .byte 0x8b, 0x54, 0x24, 0x04    # mov edx,[esp+4]
        .byte 0x26, 0x8b, 0x02          # 0x7ba64: mov eax,es:[edx]
        .byte 0x90, 0x90
        ret

        .section .note.GNU-stack,"",@progbits
