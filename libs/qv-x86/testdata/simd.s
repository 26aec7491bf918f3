# Assembled with as --32; every instruction must decode to objdump's length and text.
.intel_syntax noprefix
.code32
# MMX
movd mm0, eax
movd mm1, dword ptr [ebx]
movd ecx, mm2
movd dword ptr [edx], mm3
movq mm4, mm5
movq mm6, qword ptr [esi]
movq qword ptr [edi], mm7
packsswb mm0, mm1
packssdw mm0, qword ptr [eax]
packuswb mm0, mm1
paddb mm0, mm1
paddw mm0, mm1
paddd mm0, mm1
paddq mm0, mm1
paddsb mm0, mm1
paddsw mm0, mm1
paddusb mm0, mm1
paddusw mm0, mm1
pand mm0, mm1
pandn mm0, mm1
por mm0, mm1
pxor mm0, mm1
pcmpeqb mm0, mm1
pcmpeqw mm0, mm1
pcmpeqd mm0, mm1
pcmpgtb mm0, mm1
pcmpgtw mm0, mm1
pcmpgtd mm0, mm1
pmaddwd mm0, mm1
pmulhw mm0, mm1
pmullw mm0, mm1
psllw mm0, mm1
psllw mm0, 3
pslld mm0, qword ptr [eax]
pslld mm0, 4
psllq mm0, mm1
psllq mm0, 5
psraw mm0, mm1
psraw mm0, 1
psrad mm0, mm1
psrad mm0, 2
psrlw mm0, mm1
psrlw mm0, 3
psrld mm0, mm1
psrld mm0, 4
psrlq mm0, mm1
psrlq mm0, 5
psubb mm0, mm1
psubw mm0, mm1
psubd mm0, mm1
psubq mm0, mm1
psubsb mm0, mm1
psubsw mm0, mm1
psubusb mm0, mm1
psubusw mm0, mm1
punpckhbw mm0, mm1
punpckhwd mm0, mm1
punpckhdq mm0, mm1
punpcklbw mm0, mm1
punpcklbw mm0, dword ptr [eax]
punpcklwd mm0, mm1
punpckldq mm0, mm1
emms
pavgb mm0, mm1
pavgw mm0, mm1
pextrw eax, mm1, 2
pinsrw mm0, eax, 1
pinsrw mm0, word ptr [eax], 1
pmaxsw mm0, mm1
pmaxub mm0, mm1
pminsw mm0, mm1
pminub mm0, mm1
pmovmskb eax, mm1
pmulhuw mm0, mm1
psadbw mm0, mm1
pshufw mm0, mm1, 0x1b
maskmovq mm0, mm1
movntq qword ptr [eax], mm0
pmuludq mm0, mm1
# SSE
movups xmm0, xmm1
movups xmm0, xmmword ptr [eax]
movups xmmword ptr [eax], xmm1
movaps xmm2, xmmword ptr [esp+16]
movaps xmmword ptr [ebp-32], xmm3
movss xmm0, dword ptr [eax]
movss dword ptr [eax], xmm0
movss xmm0, xmm1
movlps xmm0, qword ptr [eax]
movlps qword ptr [eax], xmm0
movhps xmm0, qword ptr [eax]
movhps qword ptr [eax], xmm0
movhlps xmm0, xmm1
movlhps xmm0, xmm1
movmskps eax, xmm1
movntps xmmword ptr [eax], xmm1
addps xmm0, xmm1
addss xmm0, dword ptr [eax]
subps xmm0, xmm1
subss xmm0, xmm1
mulps xmm0, xmm1
mulss xmm0, xmm1
divps xmm0, xmm1
divss xmm0, xmm1
rcpps xmm0, xmm1
rcpss xmm0, xmm1
rsqrtps xmm0, xmm1
rsqrtss xmm0, xmm1
sqrtps xmm0, xmm1
sqrtss xmm0, xmm1
maxps xmm0, xmm1
maxss xmm0, xmm1
minps xmm0, xmm1
minss xmm0, xmm1
andps xmm0, xmm1
andnps xmm0, xmm1
orps xmm0, xmm1
xorps xmm0, xmm1
cmpps xmm0, xmm1, 0
cmpltps xmm0, xmm1
cmpleps xmm0, xmmword ptr [eax]
cmpunordps xmm0, xmm1
cmpneqps xmm0, xmm1
cmpnltps xmm0, xmm1
cmpnleps xmm0, xmm1
cmpordps xmm0, xmm1
cmpeqss xmm0, dword ptr [eax]
cmpps xmm0, xmm1, 9
comiss xmm0, xmm1
ucomiss xmm0, dword ptr [eax]
cvtpi2ps xmm0, mm1
cvtps2pi mm0, xmm1
cvttps2pi mm0, qword ptr [eax]
cvtsi2ss xmm0, eax
cvtsi2ss xmm0, dword ptr [eax]
cvtss2si eax, xmm1
cvttss2si eax, dword ptr [eax]
shufps xmm0, xmm1, 0x44
unpckhps xmm0, xmm1
unpcklps xmm0, xmm1
ldmxcsr dword ptr [eax]
stmxcsr dword ptr [eax]
prefetchnta byte ptr [eax]
prefetcht0 byte ptr [eax]
prefetcht1 byte ptr [eax]
prefetcht2 byte ptr [eax]
sfence
fxsave [eax]
fxrstor [eax]
# SSE2
movupd xmm0, xmm1
movapd xmm0, xmmword ptr [eax]
movsd xmm0, qword ptr [eax]
movsd qword ptr [eax], xmm0
movlpd xmm0, qword ptr [eax]
movhpd qword ptr [eax], xmm0
movmskpd eax, xmm0
movntpd xmmword ptr [eax], xmm0
addpd xmm0, xmm1
addsd xmm0, xmm1
subpd xmm0, xmm1
subsd xmm0, qword ptr [eax]
mulpd xmm0, xmm1
mulsd xmm0, xmm1
divpd xmm0, xmm1
divsd xmm0, xmm1
sqrtpd xmm0, xmm1
sqrtsd xmm0, xmm1
maxpd xmm0, xmm1
maxsd xmm0, xmm1
minpd xmm0, xmm1
minsd xmm0, xmm1
andpd xmm0, xmm1
andnpd xmm0, xmm1
orpd xmm0, xmm1
xorpd xmm0, xmm1
cmppd xmm0, xmm1, 2
cmpsd xmm0, xmm1, 3
cmpneqsd xmm0, qword ptr [eax]
comisd xmm0, xmm1
ucomisd xmm0, qword ptr [eax]
shufpd xmm0, xmm1, 1
unpckhpd xmm0, xmm1
unpcklpd xmm0, xmm1
cvtdq2pd xmm0, xmm1
cvtdq2ps xmm0, xmm1
cvtpd2dq xmm0, xmm1
cvtpd2pi mm0, xmm1
cvtpd2ps xmm0, xmm1
cvtpi2pd xmm0, mm1
cvtps2dq xmm0, xmm1
cvtps2pd xmm0, qword ptr [eax]
cvtsd2si eax, xmm1
cvtsd2ss xmm0, xmm1
cvtsi2sd xmm0, eax
cvtss2sd xmm0, xmm1
cvttpd2dq xmm0, xmm1
cvttpd2pi mm0, xmm1
cvttps2dq xmm0, xmm1
cvttsd2si eax, qword ptr [eax]
movdqa xmm0, xmm1
movdqa xmmword ptr [eax], xmm1
movdqu xmm0, xmmword ptr [eax]
movdqu xmmword ptr [eax], xmm0
movq xmm0, xmm1
movq xmm0, qword ptr [eax]
movq qword ptr [eax], xmm0
movd xmm0, eax
movd eax, xmm0
movd xmm0, dword ptr [eax]
movq2dq xmm0, mm1
movdq2q mm0, xmm1
paddq xmm0, xmm1
pmuludq xmm0, xmm1
pshufd xmm0, xmm1, 0x1b
pshufhw xmm0, xmm1, 0x1b
pshuflw xmm0, xmm1, 0x1b
pslldq xmm0, 4
psrldq xmm0, 4
psllw xmm0, 2
psrad xmm0, xmm1
punpckhqdq xmm0, xmm1
punpcklqdq xmm0, xmm1
paddb xmm0, xmmword ptr [eax]
pcmpeqb xmm0, xmm1
pmovmskb eax, xmm1
pextrw eax, xmm1, 3
pinsrw xmm0, eax, 3
pinsrw xmm0, word ptr [eax], 3
pmaxub xmm0, xmm1
pminub xmm0, xmm1
pavgb xmm0, xmm1
psadbw xmm0, xmm1
pxor xmm0, xmm0
maskmovdqu xmm0, xmm1
movntdq xmmword ptr [eax], xmm0
movnti dword ptr [eax], ecx
clflush byte ptr [eax]
lfence
mfence
pause
# SSE3
addsubpd xmm0, xmm1
addsubps xmm0, xmm1
haddpd xmm0, xmm1
haddps xmm0, xmm1
hsubpd xmm0, xmm1
hsubps xmm0, xmm1
lddqu xmm0, [eax]
movddup xmm0, xmm1
movshdup xmm0, xmm1
movsldup xmm0, xmm1
monitor
mwait
# SSSE3
pshufb mm0, mm1
pshufb xmm0, xmm1
phaddw xmm0, xmm1
phaddd mm0, mm1
phaddsw xmm0, xmm1
phsubw xmm0, xmm1
phsubd xmm0, xmm1
phsubsw xmm0, xmm1
pmaddubsw xmm0, xmm1
pmulhrsw xmm0, xmm1
psignb xmm0, xmm1
psignw xmm0, xmm1
psignd xmm0, xmm1
pabsb xmm0, xmm1
pabsw mm0, mm1
pabsd xmm0, xmmword ptr [eax]
palignr mm0, mm1, 3
palignr xmm0, xmm1, 5
# SSE4.1
blendpd xmm0, xmm1, 1
blendps xmm0, xmm1, 2
blendvpd xmm0, xmm1, xmm0
blendvps xmm0, xmm1, xmm0
pblendvb xmm0, xmm1, xmm0
pblendw xmm0, xmm1, 3
dppd xmm0, xmm1, 0x31
dpps xmm0, xmm1, 0xf1
extractps eax, xmm1, 2
extractps dword ptr [eax], xmm1, 2
insertps xmm0, xmm1, 0x10
insertps xmm0, dword ptr [eax], 0x10
movntdqa xmm0, xmmword ptr [eax]
mpsadbw xmm0, xmm1, 1
packusdw xmm0, xmm1
pcmpeqq xmm0, xmm1
pextrb eax, xmm1, 1
pextrb byte ptr [eax], xmm1, 1
pextrd eax, xmm1, 1
pextrw word ptr [eax], xmm1, 1
pinsrb xmm0, eax, 1
pinsrb xmm0, byte ptr [eax], 1
pinsrd xmm0, eax, 1
phminposuw xmm0, xmm1
pmaxsb xmm0, xmm1
pmaxsd xmm0, xmm1
pmaxud xmm0, xmm1
pmaxuw xmm0, xmm1
pminsb xmm0, xmm1
pminsd xmm0, xmm1
pminud xmm0, xmm1
pminuw xmm0, xmm1
pmovsxbw xmm0, xmm1
pmovsxbd xmm0, dword ptr [eax]
pmovsxbq xmm0, word ptr [eax]
pmovsxwd xmm0, qword ptr [eax]
pmovsxwq xmm0, xmm1
pmovsxdq xmm0, xmm1
pmovzxbw xmm0, qword ptr [eax]
pmovzxbd xmm0, xmm1
pmovzxbq xmm0, xmm1
pmovzxwd xmm0, xmm1
pmovzxwq xmm0, xmm1
pmovzxdq xmm0, xmm1
pmuldq xmm0, xmm1
pmulld xmm0, xmm1
ptest xmm0, xmm1
roundpd xmm0, xmm1, 1
roundps xmm0, xmm1, 2
roundsd xmm0, qword ptr [eax], 3
roundss xmm0, xmm1, 4
# SSE4.2
crc32 eax, bl
crc32 eax, bx
crc32 eax, ebx
crc32 eax, byte ptr [ecx]
crc32 eax, dword ptr [ecx]
pcmpestri xmm0, xmm1, 0x0c
pcmpestrm xmm0, xmm1, 0x40
pcmpistri xmm0, xmmword ptr [eax], 0x1a
pcmpistrm xmm0, xmm1, 0x44
pcmpgtq xmm0, xmm1
popcnt eax, ebx
popcnt ax, word ptr [ebx]
# later additions a compiler emits
aesenc xmm0, xmm1
aesenclast xmm0, xmm1
aesdec xmm0, xmm1
aesdeclast xmm0, xmm1
aesimc xmm0, xmm1
aeskeygenassist xmm0, xmm1, 1
pclmulqdq xmm0, xmm1, 0
pclmulqdq xmm0, xmm1, 0x11
pclmulqdq xmm0, xmm1, 0x4
sha1rnds4 xmm0, xmm1, 2
sha1nexte xmm0, xmm1
sha256rnds2 xmm0, xmm1, xmm0
sha256msg1 xmm0, xmm1
movbe eax, dword ptr [ebx]
movbe word ptr [ebx], ax
adcx eax, ebx
adox eax, dword ptr [ebx]
lzcnt eax, ebx
tzcnt eax, ebx
rdrand eax
rdseed ax
xsave [eax]
xrstor [eax]
xsaveopt [eax]
xgetbv
clflushopt byte ptr [eax]
clwb byte ptr [eax]
prefetchw byte ptr [eax]
# 3DNow!
femms
pfadd mm0, mm1
pfmul mm0, qword ptr [eax]
pi2fd mm0, mm1
pf2id mm0, mm1
pavgusb mm0, mm1
pswapd mm0, mm1
# SSE4a
extrq xmm0, 4, 8
extrq xmm0, xmm1
insertq xmm0, xmm1, 4, 8
insertq xmm0, xmm1
movntss dword ptr [eax], xmm0
movntsd qword ptr [eax], xmm0
