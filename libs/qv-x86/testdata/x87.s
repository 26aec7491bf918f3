# Assembled with as --32; every instruction must decode to objdump's length and text.
.intel_syntax noprefix
.code32
fld dword ptr [eax]
fld qword ptr [ebx+4]
fld tbyte ptr [ecx+edx*2-8]
fld st(3)
fst dword ptr [esi]
fst qword ptr [edi]
fst st(2)
fstp dword ptr [esp+4]
fstp qword ptr [ebp-8]
fstp tbyte ptr [eax]
fstp st(1)
fild word ptr [eax]
fild dword ptr [eax]
fild qword ptr [eax]
fist word ptr [eax]
fist dword ptr [eax]
fistp word ptr [eax]
fistp dword ptr [eax]
fistp qword ptr [eax]
fisttp word ptr [eax]
fisttp dword ptr [eax]
fisttp qword ptr [eax]
fbld tbyte ptr [eax]
fbstp tbyte ptr [eax]
fxch st(1)
fxch st(7)
fcmovb st, st(1)
fcmove st, st(2)
fcmovbe st, st(3)
fcmovu st, st(4)
fcmovnb st, st(5)
fcmovne st, st(6)
fcmovnbe st, st(7)
fcmovnu st, st(0)
fadd dword ptr [eax]
fadd qword ptr [eax]
fadd st, st(1)
fadd st(2), st
faddp st(1), st
fiadd word ptr [eax]
fiadd dword ptr [eax]
fmul dword ptr [eax]
fmul qword ptr [eax]
fmul st, st(3)
fmul st(3), st
fmulp st(3), st
fimul word ptr [eax]
fimul dword ptr [eax]
fsub dword ptr [eax]
fsub qword ptr [eax]
fsub st, st(1)
fsubr dword ptr [eax]
fsubr qword ptr [eax]
fsubr st, st(1)
.byte 0xdc, 0xe1
.byte 0xdc, 0xe9
.byte 0xde, 0xe1
.byte 0xde, 0xe9
fisub word ptr [eax]
fisub dword ptr [eax]
fisubr word ptr [eax]
fisubr dword ptr [eax]
fdiv dword ptr [eax]
fdiv qword ptr [eax]
fdiv st, st(5)
fdivr dword ptr [eax]
fdivr qword ptr [eax]
fdivr st, st(5)
.byte 0xdc, 0xf1
.byte 0xdc, 0xf9
.byte 0xde, 0xf1
.byte 0xde, 0xf9
fidiv word ptr [eax]
fidiv dword ptr [eax]
fidivr word ptr [eax]
fidivr dword ptr [eax]
fcom dword ptr [eax]
fcom qword ptr [eax]
fcom st(1)
fcomp dword ptr [eax]
fcomp qword ptr [eax]
fcomp st(2)
fcompp
fucom st(1)
fucomp st(1)
fucompp
ficom word ptr [eax]
ficom dword ptr [eax]
ficomp word ptr [eax]
ficomp dword ptr [eax]
fcomi st, st(1)
fcomip st, st(2)
fucomi st, st(3)
fucomip st, st(4)
ftst
fxam
fld1
fldl2t
fldl2e
fldpi
fldlg2
fldln2
fldz
fchs
fabs
f2xm1
fyl2x
fptan
fpatan
fxtract
fprem1
fdecstp
fincstp
fprem
fyl2xp1
fsqrt
fsincos
frndint
fscale
fsin
fcos
fnop
fninit
finit
fnclex
fclex
fnstcw word ptr [eax]
fstcw word ptr [ebx]
fldcw word ptr [ecx]
fnstsw ax
fstsw ax
fnstsw word ptr [eax]
fstsw word ptr [eax]
fnstenv [eax]
fstenv [eax]
fldenv [eax]
fnsave [eax]
fsave [eax]
frstor [eax]
data16 fnstenv [eax]
data16 fldenv [eax]
data16 fnsave [eax]
data16 frstor [eax]
ffree st(1)
ffreep st(2)
fwait
nop
