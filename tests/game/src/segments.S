# Segment code of the synthetic game: instructions at the game's segment sites (loads, pushes
# and pops of segment registers, FS and GS overrides), which the runtime replaces by
# breakpoints and serves by emulation or by translated stubs, and accesses through ES, DS with
# a base and to the first 64 KiB, which fault natively.
#
# The site instructions are written as bytes: the build row of the synthetic game
# (harness.cpp) expects exactly these bytes at these addresses. Every routine is cdecl.

        # ---- Pushes, pops and loads of segment registers (0x50300-0x82FA0) ----
        .section .site.51000,"ax",@progbits
        .globl seg_load_fs, seg_load_gs, seg_read_fs, seg_push_pop_es, seg_ds_read, seg_read_gs
        # void seg_load_fs(uint32_t selector): the load and the two instructions after it
        # form one translated run.
seg_load_fs:                            # 0x51000
        .byte 0x8b, 0x44, 0x24, 0x04    # mov eax,[esp+4]
        .byte 0x8e, 0xe0                # 0x51004 (site): mov fs,eax
        .byte 0x89, 0xc1                # mov ecx,eax
        .byte 0x90, 0x90, 0x90
        ret
        # void seg_load_gs(uint32_t selector): too short a run to translate, emulated.
        .org 0x20
seg_load_gs:                            # 0x51020
        .byte 0x8b, 0x44, 0x24, 0x04    # mov eax,[esp+4]
        .byte 0x8e, 0xe8                # 0x51024 (site): mov gs,eax
        ret
        # uint32_t seg_read_fs(void)
        .org 0x40
seg_read_fs:                            # 0x51040
        .byte 0x8c, 0xe0                # 0x51040 (site): mov eax,fs
        ret
        # uint32_t seg_push_pop_es(uint32_t selector): ES := selector through the stack, and
        # ES read back the same way.
        .org 0x60
seg_push_pop_es:                        # 0x51060
        .byte 0x8b, 0x44, 0x24, 0x04    # mov eax,[esp+4]
        .byte 0x50                      # push eax
        .byte 0x07                      # 0x51065 (site): pop es
        .byte 0x06                      # 0x51066 (site): push es
        .byte 0x58                      # pop eax
        ret
        # uint32_t seg_ds_read(uint32_t selector, uint32_t offset): DS := selector, the dword
        # at DS:offset, DS := 0x2B again.
        .org 0x80
seg_ds_read:                            # 0x51080
        .byte 0x8b, 0x4c, 0x24, 0x04    # mov ecx,[esp+4]
        .byte 0x8b, 0x54, 0x24, 0x08    # mov edx,[esp+8]
        .byte 0x8e, 0xd9                # 0x51088 (site): mov ds,ecx
        .byte 0xe9, 0x00, 0x00, 0x00, 0x00  # jmp to the next instruction (ends the load's run)
        .byte 0x8b, 0x02                # mov eax,[edx]: faults, translated with the DS base
        .byte 0x90, 0x90, 0x90
        .byte 0x6a, 0x2b                # push 0x2b
        .byte 0x1f                      # 0x51096 (site): pop ds
        ret
        # uint32_t seg_read_gs(void)
        .org 0xa0
seg_read_gs:                            # 0x510a0
        .byte 0x8c, 0xe8                # 0x510a0 (site): mov eax,gs
        ret

        # ---- FS and GS overrides (0x79222-0x7B1EC) ----
        .section .site.79300,"ax",@progbits
        .globl seg_fs_read, seg_gs_write, seg_fs_store12, seg_fs_read_call
        # uint32_t seg_fs_read(uint32_t offset): translated with the two NOPs after it.
seg_fs_read:                            # 0x79300
        .byte 0x8b, 0x54, 0x24, 0x04    # mov edx,[esp+4]
        .byte 0x64, 0x8b, 0x02          # 0x79304 (site): mov eax,fs:[edx]
        .byte 0x90, 0x90
        ret
        # void seg_gs_write(uint32_t offset, uint32_t value): followed by RET, emulated.
        .org 0x20
seg_gs_write:                           # 0x79320
        .byte 0x8b, 0x54, 0x24, 0x04    # mov edx,[esp+4]
        .byte 0x8b, 0x4c, 0x24, 0x08    # mov ecx,[esp+8]
        .byte 0x65, 0x89, 0x0a          # 0x79328 (site): mov gs:[edx],ecx
        ret
        # void seg_fs_store12(uint32_t offset, uint32_t index): fs:[offset+index*4+0x10] :=
        # 0xdeadbeef, a 12-byte instruction translated alone.
        .org 0x40
seg_fs_store12:                         # 0x79340
        .byte 0x8b, 0x54, 0x24, 0x04    # mov edx,[esp+4]
        .byte 0x8b, 0x4c, 0x24, 0x08    # mov ecx,[esp+8]
        .byte 0x64, 0xc7, 0x84, 0x8a, 0x10, 0x00, 0x00, 0x00, 0xef, 0xbe, 0xad, 0xde  # 0x79348 (site)
        ret
        # uint32_t seg_fs_read_call(uint32_t offset): fs:[offset] + 1; the read and the CALL
        # after it form one 8-byte run.
        .org 0x60
seg_fs_read_call:                       # 0x79360
        .byte 0x8b, 0x54, 0x24, 0x04    # mov edx,[esp+4]
        .byte 0x64, 0x8b, 0x02          # 0x79364 (site): mov eax,fs:[edx]
        .byte 0xe8, 0x14, 0x00, 0x00, 0x00  # call seg_add_one (0x79380)
        ret
        .org 0x80
seg_add_one:                            # 0x79380
        .byte 0x83, 0xc0, 0x01          # add eax,1
        ret

        # ---- FS and GS overrides of 8 and 9 bytes (0xCEDA3-0xCF3F7) ----
        .section .site.cee00,"ax",@progbits
        .globl seg_fs_store8, seg_gs_store9
        # void seg_fs_store8(uint32_t offset): fs:[offset+4] := 0x11223344
seg_fs_store8:                          # 0xcee00
        .byte 0x8b, 0x54, 0x24, 0x04    # mov edx,[esp+4]
        .byte 0x64, 0xc7, 0x42, 0x04, 0x44, 0x33, 0x22, 0x11  # 0xcee04 (site)
        ret
        # void seg_gs_store9(uint32_t offset, uint32_t index): gs:[offset+index*4+8] := 0x12345678
        .org 0x20
seg_gs_store9:                          # 0xcee20
        .byte 0x8b, 0x54, 0x24, 0x04    # mov edx,[esp+4]
        .byte 0x8b, 0x4c, 0x24, 0x08    # mov ecx,[esp+8]
        .byte 0x65, 0xc7, 0x44, 0x8a, 0x08, 0x78, 0x56, 0x34, 0x12  # 0xcee28 (site)
        ret

        # ---- Accesses that fault natively (anywhere in the game's code) ----
        .text
        .globl seg_es_read, seg_les, low_read_410, low_write_4f0, low_read_4f0, low_movsb
        # uint32_t seg_es_read(uint32_t offset): es:[offset]; a small offset faults, and the
        # access is translated with the ES base.
seg_es_read:
        .byte 0x8b, 0x54, 0x24, 0x04    # mov edx,[esp+4]
        .byte 0x26, 0x8b, 0x02          # mov eax,es:[edx]
        .byte 0x90, 0x90
        ret
        # uint32_t seg_les(const void *far_pointer): ES and EAX from the far pointer.
seg_les:
        .byte 0x8b, 0x4c, 0x24, 0x04    # mov ecx,[esp+4]
        .byte 0xc4, 0x01                # les eax,[ecx]
        ret
        # uint32_t low_read_410(void): the dword at linear 0x410 (BIOS data area).
low_read_410:
        .byte 0xa1, 0x10, 0x04, 0x00, 0x00  # mov eax,[0x410]
        ret
        # void low_write_4f0(uint32_t value) / uint32_t low_read_4f0(void): linear 0x4F0.
low_write_4f0:
        .byte 0x8b, 0x44, 0x24, 0x04    # mov eax,[esp+4]
        .byte 0xa3, 0xf0, 0x04, 0x00, 0x00  # mov [0x4f0],eax
        ret
low_read_4f0:
        .byte 0xa1, 0xf0, 0x04, 0x00, 0x00  # mov eax,[0x4f0]
        ret
        # void low_movsb(void *dst, uint32_t linear_source, uint32_t n): rep movsb from DS.
low_movsb:
        pushl %esi
        pushl %edi
        movl 12(%esp), %edi
        movl 16(%esp), %esi
        movl 20(%esp), %ecx
        cld
        rep movsb
        popl %edi
        popl %esi
        ret

        .section .note.GNU-stack,"",@progbits
