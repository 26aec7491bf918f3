# Assembled with as --32; every instruction must decode to objdump's length and text.
.intel_syntax noprefix
.code32
start:
# segment prefixes
mov eax, dword ptr fs:[ebx]
mov byte ptr es:[edi], al
mov ax, word ptr gs:[0x10]
mov eax, dword ptr cs:[eax+ecx*4+0x100]
mov eax, dword ptr ss:[esp+8]
mov dword ptr ds:[ebp-4], ecx
mov eax, fs:0x30
mov fs:0x1234, eax
add dword ptr es:[esi], 1
push dword ptr fs:[0]
push es
push cs
push ss
push ds
push fs
push gs
pop es
pop ss
pop ds
pop fs
pop gs
pushw es
popw ds
mov ds, ax
mov es, eax
mov fs, word ptr [eax]
mov ax, ss
mov ecx, gs
mov word ptr [ebx], ds
lds esi, fword ptr [eax]
les edi, fword ptr [ebx+4]
lfs eax, fword ptr [ecx]
lgs ebx, fword ptr [edx]
lss esp, fword ptr [esi]
lds si, dword ptr [eax]
movsb
movsw
movsd
rep movsb
rep movsd
rep stosb
rep stosw
rep stosd
repne scasb
repe cmpsb
lodsb
lodsd
stosb
scasd
cmpsw
movs byte ptr es:[edi], byte ptr fs:[esi]
lods eax, dword ptr gs:[esi]
outs dx, byte ptr es:[esi]
insb
insw
insd
outsb
outsw
outsd
rep insb
rep outsd
xlatb
xlat byte ptr fs:[ebx]
# 16-bit addressing
mov eax, dword ptr [bx+si]
mov eax, dword ptr [bx+di+4]
mov ax, word ptr [bp+si-2]
mov al, byte ptr [bp+di+0x1234]
mov ecx, dword ptr [si]
mov edx, dword ptr [di-0x80]
mov eax, dword ptr [bp]
mov eax, dword ptr [bx+0x7f]
lea ax, [bx+si+6]
lea eax, [bp+di]
inc word ptr [bx]
addr16 movsb
addr16 rep stosd
addr16 lodsw
addr16 xlatb
here:
jcxz here
jecxz here
loop here
loope here
loopne here
addr16 loop here
addr16 mov eax, ds:0x1234
# operand size
mov ax, bx
mov ax, 0x1234
mov al, 0x12
add ax, 0x1234
add ax, 1
sub word ptr [eax], 0x7fff
and bx, 0xff00
push ax
pop bx
pushw 0x12
pushw 0x1234
push 0x12
push 0x12345678
push -1
movzx eax, word ptr [ebx]
movzx eax, bl
movzx ax, byte ptr [ebx]
movsx ecx, word ptr [edx]
movsx cx, dl
cwd
cbw
cdq
cwde
pushf
pushfw
popf
popfw
pusha
pushaw
popa
popaw
iret
iretw
ret
ret 8
retw
retf
retf 4
leave
enter 16, 0
enter 8, 1
imul ax, bx, 10
imul eax, dword ptr [ebx], 0x12345
imul eax, ebx
imul ecx
mul byte ptr [eax]
div ebx
idiv word ptr [eax]
neg eax
not byte ptr [eax]
xchg ax, bx
xchg eax, ecx
xchg byte ptr [eax], bl
xadd dword ptr [eax], ebx
lock xadd dword ptr [eax], ebx
lock add dword ptr [eax], 1
lock cmpxchg dword ptr [ebx], ecx
lock cmpxchg8b qword ptr [esi]
lock inc dword ptr [eax]
lock or byte ptr [eax], 1
cmpxchg bx, cx
bswap eax
bt eax, ebx
bts dword ptr [eax], 5
btr ax, 3
btc ecx, edx
bsf eax, ebx
bsr ax, word ptr [eax]
shld eax, ebx, 4
shld eax, ebx, cl
shrd word ptr [eax], bx, 3
shrd eax, ebx, cl
rol eax, 1
ror ebx, 3
rcl cx, cl
rcr byte ptr [eax], 1
shl edx, 2
shr esi, cl
sar edi, 31
sal eax, 1
seto al
setno bl
setb cl
setae dl
sete byte ptr [eax]
setne ah
setbe bh
seta ch
sets dh
setns al
setp al
setnp al
setl al
setge al
setle al
setg al
cmovo eax, ebx
cmovno eax, ebx
cmovb eax, ebx
cmovae eax, ebx
cmove eax, dword ptr [ebx]
cmovne ax, bx
cmovbe eax, ebx
cmova eax, ebx
cmovs eax, ebx
cmovns eax, ebx
cmovp eax, ebx
cmovnp eax, ebx
cmovl eax, ebx
cmovge eax, ebx
cmovle eax, ebx
cmovg eax, ebx
test al, 1
test eax, 0x80000000
test byte ptr [eax], 0x40
test ecx, edx
cmp al, 0x7f
cmp eax, -1
cmp word ptr [eax], 5
adc eax, ebx
sbb eax, 0
or eax, eax
xor eax, eax
inc eax
dec ax
inc byte ptr [eax]
dec dword ptr [eax]
lea eax, [eax+eax*2]
lea esi, [esi+0]
lea edi, [edi*8+0x10]
lea esp, [esp-4]
lea eax, [ebp+ecx*1]
nop
nop dword ptr [eax]
nop word ptr [eax+eax*1+0]
xchg ax, ax
.byte 0x8d, 0x74, 0x26, 0x00
.byte 0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00
.byte 0x8d, 0x76, 0x00
.byte 0x2e, 0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00
.byte 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00
.byte 0x3e, 0x74, 0x00
.byte 0x2e, 0x75, 0x00
.byte 0xf3, 0xc3
.byte 0xf2, 0xc3
.byte 0x3e, 0xff, 0xe0
.byte 0x3e, 0xff, 0x10
.byte 0xf2, 0xe8, 0x00, 0x00, 0x00, 0x00
.byte 0x66, 0x90
.byte 0x67, 0x90
.byte 0x64, 0x90
.byte 0xf3, 0x0f, 0x1e, 0xfb
xacquire lock add dword ptr [eax], 1
xrelease mov dword ptr [eax], 0
# branches
jmp start
call start
jmp eax
call dword ptr [ebx+4]
jmp dword ptr [eax*4+0x1000]
call ebx
jmp fword ptr [eax]
call fword ptr [ebx]
jmp 0x10:0x12345678
call 0x20:0x1000
jo start
jno start
jb start
jae start
je start
jne start
jbe start
ja start
js start
jns start
jp start
jnp start
jl start
jge start
jle start
jg start
int 0x21
int3
into
int1
ud2
ud1 eax, dword ptr [eax]
xbegin start
xabort 1
xend
xtest
# system and privileged
in al, 0x60
in ax, 0x60
in eax, dx
in al, dx
out 0x43, al
out dx, ax
out dx, eax
cli
sti
hlt
clc
stc
cmc
cld
std
lahf
sahf
cpuid
rdtsc
rdtscp
rdmsr
wrmsr
rdpmc
sysenter
sysexit
clts
invd
wbinvd
invlpg byte ptr [eax]
lgdt [eax]
lidt [eax]
sgdt [eax]
sidt [eax]
lldt ax
sldt eax
sldt word ptr [eax]
ltr ax
str eax
smsw eax
smsw word ptr [eax]
lmsw ax
verr ax
verw word ptr [eax]
lar eax, ecx
lsl eax, word ptr [ecx]
arpl word ptr [eax], bx
bound eax, qword ptr [ebx]
bound ax, dword ptr [ebx]
mov eax, cr0
mov cr3, eax
mov cr4, ebx
mov eax, dr7
mov dr0, eax
aaa
aas
daa
das
aam
aad
aam 16
