# The game's Glide imports as the real game lays them out: 130 five-byte stubs at 0xEE92C, each
# a call to the import loader at 0xDFD8C, and at 0xEEBB8 the table of pointers to their
# decorated names in upper case as the game's linker wrote them ("_GRDRAWTRIANGLE@12"), in
# stub order. The runtime replaces every stub by a
# hook into its own Glide; a stub left alone reaches the loader, which ends the game with
# CHECK_GLIDE_UNBOUND (170). Generated from the import list; keep the three lists in step with
# glide_imports.h.

        # The import loader: ends the game (INT 21h function 4Ch, status 170).
        .section .site.dfd8c,"ax",@progbits
        .globl glide_loader
glide_loader:
        movl $0x4caa, %eax
        int $0x21
        ud2

        .section .site.ee92c,"ax",@progbits
        .globl glide_stubs
glide_stubs:
        call glide_loader               #   0 _GRAADRAWLINE@8
        call glide_loader               #   1 _GRAADRAWPOINT@4
        call glide_loader               #   2 _GRAADRAWPOLYGON@12
        call glide_loader               #   3 _GRAADRAWPOLYGONVERTEXLIST@8
        call glide_loader               #   4 _GRAADRAWTRIANGLE@24
        call glide_loader               #   5 _GRALPHABLENDFUNCTION@16
        call glide_loader               #   6 _GRALPHACOMBINE@20
        call glide_loader               #   7 _GRALPHACONTROLSITRGBLIGHTING@4
        call glide_loader               #   8 _GRALPHATESTFUNCTION@4
        call glide_loader               #   9 _GRALPHATESTREFERENCEVALUE@4
        call glide_loader               #  10 _GRBUFFERCLEAR@12
        call glide_loader               #  11 _GRBUFFERNUMPENDING@0
        call glide_loader               #  12 _GRBUFFERSWAP@4
        call glide_loader               #  13 _GRCHECKFORROOM@4
        call glide_loader               #  14 _GRCHROMAKEYMODE@4
        call glide_loader               #  15 _GRCHROMAKEYVALUE@4
        call glide_loader               #  16 _GRCLIPWINDOW@16
        call glide_loader               #  17 _GRCOLORCOMBINE@20
        call glide_loader               #  18 _GRCOLORMASK@8
        call glide_loader               #  19 _GRCONSTANTCOLORVALUE@4
        call glide_loader               #  20 _GRCONSTANTCOLORVALUE4@16
        call glide_loader               #  21 _GRCULLMODE@4
        call glide_loader               #  22 _GRDEPTHBIASLEVEL@4
        call glide_loader               #  23 _GRDEPTHBUFFERFUNCTION@4
        call glide_loader               #  24 _GRDEPTHBUFFERMODE@4
        call glide_loader               #  25 _GRDEPTHMASK@4
        call glide_loader               #  26 _GRDISABLEALLEFFECTS@0
        call glide_loader               #  27 _GRDITHERMODE@4
        call glide_loader               #  28 _GRDRAWLINE@8
        call glide_loader               #  29 _GRDRAWPLANARPOLYGON@12
        call glide_loader               #  30 _GRDRAWPLANARPOLYGONVERTEXLIST@8
        call glide_loader               #  31 _GRDRAWPOINT@4
        call glide_loader               #  32 _GRDRAWPOLYGON@12
        call glide_loader               #  33 _GRDRAWPOLYGONVERTEXLIST@8
        call glide_loader               #  34 _GRDRAWTRIANGLE@12
        call glide_loader               #  35 _GRERRORSETCALLBACK@4
        call glide_loader               #  36 _GRFOGCOLORVALUE@4
        call glide_loader               #  37 _GRFOGMODE@4
        call glide_loader               #  38 _GRFOGTABLE@4
        call glide_loader               #  39 _GRGAMMACORRECTIONVALUE@4
        call glide_loader               #  40 _GRGLIDEGETSTATE@4
        call glide_loader               #  41 _GRGLIDEGETVERSION@4
        call glide_loader               #  42 _GRGLIDEINIT@0
        call glide_loader               #  43 _GRGLIDESETSTATE@4
        call glide_loader               #  44 _GRGLIDESHAMELESSPLUG@4
        call glide_loader               #  45 _GRGLIDESHUTDOWN@0
        call glide_loader               #  46 _GRHINTS@8
        call glide_loader               #  47 _GRLFBCONSTANTALPHA@4
        call glide_loader               #  48 _GRLFBCONSTANTDEPTH@4
        call glide_loader               #  49 _GRLFBLOCK@24
        call glide_loader               #  50 _GRLFBREADREGION@28
        call glide_loader               #  51 _GRLFBUNLOCK@8
        call glide_loader               #  52 _GRLFBWRITECOLORFORMAT@4
        call glide_loader               #  53 _GRLFBWRITECOLORSWIZZLE@8
        call glide_loader               #  54 _GRLFBWRITEREGION@32
        call glide_loader               #  55 _GRRENDERBUFFER@4
        call glide_loader               #  56 _GRRESETTRISTATS@0
        call glide_loader               #  57 _GRSPLASH@20
        call glide_loader               #  58 _GRSSTCONFIGPIPELINE@12
        call glide_loader               #  59 _GRSSTCONTROL@4
        call glide_loader               #  60 _GRSSTIDLE@0
        call glide_loader               #  61 _GRSSTISBUSY@0
        call glide_loader               #  62 _GRSSTORIGIN@4
        call glide_loader               #  63 _GRSSTPERFSTATS@4
        call glide_loader               #  64 _GRSSTQUERYBOARDS@4
        call glide_loader               #  65 _GRSSTQUERYHARDWARE@4
        call glide_loader               #  66 _GRSSTRESETPERFSTATS@0
        call glide_loader               #  67 _GRSSTSCREENHEIGHT@0
        call glide_loader               #  68 _GRSSTSCREENWIDTH@0
        call glide_loader               #  69 _GRSSTSELECT@4
        call glide_loader               #  70 _GRSSTSTATUS@0
        call glide_loader               #  71 _GRSSTVRETRACEON@0
        call glide_loader               #  72 _GRSSTVIDEOLINE@0
        call glide_loader               #  73 _GRSSTWINCLOSE@0
        call glide_loader               #  74 _GRSSTWINOPEN@28
        call glide_loader               #  75 _GRTEXCALCMEMREQUIRED@16
        call glide_loader               #  76 _GRTEXCLAMPMODE@12
        call glide_loader               #  77 _GRTEXCOMBINE@28
        call glide_loader               #  78 _GRTEXCOMBINEFUNCTION@8
        call glide_loader               #  79 _GRTEXDETAILCONTROL@16
        call glide_loader               #  80 _GRTEXDOWNLOADMIPMAP@16
        call glide_loader               #  81 _GRTEXDOWNLOADMIPMAPLEVEL@32
        call glide_loader               #  82 _GRTEXDOWNLOADMIPMAPLEVELPARTIAL@40
        call glide_loader               #  83 _GRTEXDOWNLOADTABLE@12
        call glide_loader               #  84 _GRTEXDOWNLOADTABLEPARTIAL@20
        call glide_loader               #  85 _GRTEXFILTERMODE@12
        call glide_loader               #  86 _GRTEXLODBIASVALUE@8
        call glide_loader               #  87 _GRTEXMAXADDRESS@4
        call glide_loader               #  88 _GRTEXMINADDRESS@4
        call glide_loader               #  89 _GRTEXMIPMAPMODE@12
        call glide_loader               #  90 _GRTEXMULTIBASE@8
        call glide_loader               #  91 _GRTEXMULTIBASEADDRESS@20
        call glide_loader               #  92 _GRTEXNCCTABLE@8
        call glide_loader               #  93 _GRTEXSOURCE@16
        call glide_loader               #  94 _GRTEXTEXTUREMEMREQUIRED@8
        call glide_loader               #  95 _GRTRISTATS@8
        call glide_loader               #  96 _GU3DFGETINFO@8
        call glide_loader               #  97 _GU3DFLOAD@8
        call glide_loader               #  98 _GUAADRAWTRIANGLEWITHCLIP@12
        call glide_loader               #  99 _GUALPHASOURCE@4
        call glide_loader               # 100 _GUCOLORCOMBINEFUNCTION@4
        call glide_loader               # 101 _GUDRAWPOLYGONVERTEXLISTWITHCLIP@8
        call glide_loader               # 102 _GUDRAWTRIANGLEWITHCLIP@12
        call glide_loader               # 103 _GUENCODERGBA@16
        call glide_loader               # 104 _GUENDIANSWAPBYTES@4
        call glide_loader               # 105 _GUENDIANSWAPWORDS@4
        call glide_loader               # 106 _GUFOGGENERATEEXP@8
        call glide_loader               # 107 _GUFOGGENERATEEXP2@8
        call glide_loader               # 108 _GUFOGGENERATELINEAR@12
        call glide_loader               # 109 _GUFOGTABLEINDEXTOW@4
        call glide_loader               # 110 _GUMPDRAWTRIANGLE@12
        call glide_loader               # 111 _GUMPINIT@0
        call glide_loader               # 112 _GUMPTEXCOMBINEFUNCTION@4
        call glide_loader               # 113 _GUMPTEXSOURCE@4
        call glide_loader               # 114 _GUMOVIESETNAME@4
        call glide_loader               # 115 _GUMOVIESTART@0
        call glide_loader               # 116 _GUMOVIESTOP@0
        call glide_loader               # 117 _GUTEXALLOCATEMEMORY@60
        call glide_loader               # 118 _GUTEXCHANGEATTRIBUTES@48
        call glide_loader               # 119 _GUTEXCOMBINEFUNCTION@8
        call glide_loader               # 120 _GUTEXCREATECOLORMIPMAP@0
        call glide_loader               # 121 _GUTEXDOWNLOADMIPMAP@12
        call glide_loader               # 122 _GUTEXDOWNLOADMIPMAPLEVEL@12
        call glide_loader               # 123 _GUTEXGETCURRENTMIPMAP@4
        call glide_loader               # 124 _GUTEXGETMIPMAPINFO@4
        call glide_loader               # 125 _GUTEXMEMQUERYAVAIL@4
        call glide_loader               # 126 _GUTEXMEMRESET@0
        call glide_loader               # 127 _GUTEXSOURCE@4
        call glide_loader               # 128 _GUFBREADREGION@24
        call glide_loader               # 129 _GUFBWRITEREGION@24

        .section .site.eebb8,"a",@progbits
        .globl glide_names
glide_names:
        .long glide_name_0
        .long glide_name_1
        .long glide_name_2
        .long glide_name_3
        .long glide_name_4
        .long glide_name_5
        .long glide_name_6
        .long glide_name_7
        .long glide_name_8
        .long glide_name_9
        .long glide_name_10
        .long glide_name_11
        .long glide_name_12
        .long glide_name_13
        .long glide_name_14
        .long glide_name_15
        .long glide_name_16
        .long glide_name_17
        .long glide_name_18
        .long glide_name_19
        .long glide_name_20
        .long glide_name_21
        .long glide_name_22
        .long glide_name_23
        .long glide_name_24
        .long glide_name_25
        .long glide_name_26
        .long glide_name_27
        .long glide_name_28
        .long glide_name_29
        .long glide_name_30
        .long glide_name_31
        .long glide_name_32
        .long glide_name_33
        .long glide_name_34
        .long glide_name_35
        .long glide_name_36
        .long glide_name_37
        .long glide_name_38
        .long glide_name_39
        .long glide_name_40
        .long glide_name_41
        .long glide_name_42
        .long glide_name_43
        .long glide_name_44
        .long glide_name_45
        .long glide_name_46
        .long glide_name_47
        .long glide_name_48
        .long glide_name_49
        .long glide_name_50
        .long glide_name_51
        .long glide_name_52
        .long glide_name_53
        .long glide_name_54
        .long glide_name_55
        .long glide_name_56
        .long glide_name_57
        .long glide_name_58
        .long glide_name_59
        .long glide_name_60
        .long glide_name_61
        .long glide_name_62
        .long glide_name_63
        .long glide_name_64
        .long glide_name_65
        .long glide_name_66
        .long glide_name_67
        .long glide_name_68
        .long glide_name_69
        .long glide_name_70
        .long glide_name_71
        .long glide_name_72
        .long glide_name_73
        .long glide_name_74
        .long glide_name_75
        .long glide_name_76
        .long glide_name_77
        .long glide_name_78
        .long glide_name_79
        .long glide_name_80
        .long glide_name_81
        .long glide_name_82
        .long glide_name_83
        .long glide_name_84
        .long glide_name_85
        .long glide_name_86
        .long glide_name_87
        .long glide_name_88
        .long glide_name_89
        .long glide_name_90
        .long glide_name_91
        .long glide_name_92
        .long glide_name_93
        .long glide_name_94
        .long glide_name_95
        .long glide_name_96
        .long glide_name_97
        .long glide_name_98
        .long glide_name_99
        .long glide_name_100
        .long glide_name_101
        .long glide_name_102
        .long glide_name_103
        .long glide_name_104
        .long glide_name_105
        .long glide_name_106
        .long glide_name_107
        .long glide_name_108
        .long glide_name_109
        .long glide_name_110
        .long glide_name_111
        .long glide_name_112
        .long glide_name_113
        .long glide_name_114
        .long glide_name_115
        .long glide_name_116
        .long glide_name_117
        .long glide_name_118
        .long glide_name_119
        .long glide_name_120
        .long glide_name_121
        .long glide_name_122
        .long glide_name_123
        .long glide_name_124
        .long glide_name_125
        .long glide_name_126
        .long glide_name_127
        .long glide_name_128
        .long glide_name_129

        .section .rodata.glide_names,"a",@progbits
glide_name_0: .asciz "_GRAADRAWLINE@8"
glide_name_1: .asciz "_GRAADRAWPOINT@4"
glide_name_2: .asciz "_GRAADRAWPOLYGON@12"
glide_name_3: .asciz "_GRAADRAWPOLYGONVERTEXLIST@8"
glide_name_4: .asciz "_GRAADRAWTRIANGLE@24"
glide_name_5: .asciz "_GRALPHABLENDFUNCTION@16"
glide_name_6: .asciz "_GRALPHACOMBINE@20"
glide_name_7: .asciz "_GRALPHACONTROLSITRGBLIGHTING@4"
glide_name_8: .asciz "_GRALPHATESTFUNCTION@4"
glide_name_9: .asciz "_GRALPHATESTREFERENCEVALUE@4"
glide_name_10: .asciz "_GRBUFFERCLEAR@12"
glide_name_11: .asciz "_GRBUFFERNUMPENDING@0"
glide_name_12: .asciz "_GRBUFFERSWAP@4"
glide_name_13: .asciz "_GRCHECKFORROOM@4"
glide_name_14: .asciz "_GRCHROMAKEYMODE@4"
glide_name_15: .asciz "_GRCHROMAKEYVALUE@4"
glide_name_16: .asciz "_GRCLIPWINDOW@16"
glide_name_17: .asciz "_GRCOLORCOMBINE@20"
glide_name_18: .asciz "_GRCOLORMASK@8"
glide_name_19: .asciz "_GRCONSTANTCOLORVALUE@4"
glide_name_20: .asciz "_GRCONSTANTCOLORVALUE4@16"
glide_name_21: .asciz "_GRCULLMODE@4"
glide_name_22: .asciz "_GRDEPTHBIASLEVEL@4"
glide_name_23: .asciz "_GRDEPTHBUFFERFUNCTION@4"
glide_name_24: .asciz "_GRDEPTHBUFFERMODE@4"
glide_name_25: .asciz "_GRDEPTHMASK@4"
glide_name_26: .asciz "_GRDISABLEALLEFFECTS@0"
glide_name_27: .asciz "_GRDITHERMODE@4"
glide_name_28: .asciz "_GRDRAWLINE@8"
glide_name_29: .asciz "_GRDRAWPLANARPOLYGON@12"
glide_name_30: .asciz "_GRDRAWPLANARPOLYGONVERTEXLIST@8"
glide_name_31: .asciz "_GRDRAWPOINT@4"
glide_name_32: .asciz "_GRDRAWPOLYGON@12"
glide_name_33: .asciz "_GRDRAWPOLYGONVERTEXLIST@8"
glide_name_34: .asciz "_GRDRAWTRIANGLE@12"
glide_name_35: .asciz "_GRERRORSETCALLBACK@4"
glide_name_36: .asciz "_GRFOGCOLORVALUE@4"
glide_name_37: .asciz "_GRFOGMODE@4"
glide_name_38: .asciz "_GRFOGTABLE@4"
glide_name_39: .asciz "_GRGAMMACORRECTIONVALUE@4"
glide_name_40: .asciz "_GRGLIDEGETSTATE@4"
glide_name_41: .asciz "_GRGLIDEGETVERSION@4"
glide_name_42: .asciz "_GRGLIDEINIT@0"
glide_name_43: .asciz "_GRGLIDESETSTATE@4"
glide_name_44: .asciz "_GRGLIDESHAMELESSPLUG@4"
glide_name_45: .asciz "_GRGLIDESHUTDOWN@0"
glide_name_46: .asciz "_GRHINTS@8"
glide_name_47: .asciz "_GRLFBCONSTANTALPHA@4"
glide_name_48: .asciz "_GRLFBCONSTANTDEPTH@4"
glide_name_49: .asciz "_GRLFBLOCK@24"
glide_name_50: .asciz "_GRLFBREADREGION@28"
glide_name_51: .asciz "_GRLFBUNLOCK@8"
glide_name_52: .asciz "_GRLFBWRITECOLORFORMAT@4"
glide_name_53: .asciz "_GRLFBWRITECOLORSWIZZLE@8"
glide_name_54: .asciz "_GRLFBWRITEREGION@32"
glide_name_55: .asciz "_GRRENDERBUFFER@4"
glide_name_56: .asciz "_GRRESETTRISTATS@0"
glide_name_57: .asciz "_GRSPLASH@20"
glide_name_58: .asciz "_GRSSTCONFIGPIPELINE@12"
glide_name_59: .asciz "_GRSSTCONTROL@4"
glide_name_60: .asciz "_GRSSTIDLE@0"
glide_name_61: .asciz "_GRSSTISBUSY@0"
glide_name_62: .asciz "_GRSSTORIGIN@4"
glide_name_63: .asciz "_GRSSTPERFSTATS@4"
glide_name_64: .asciz "_GRSSTQUERYBOARDS@4"
glide_name_65: .asciz "_GRSSTQUERYHARDWARE@4"
glide_name_66: .asciz "_GRSSTRESETPERFSTATS@0"
glide_name_67: .asciz "_GRSSTSCREENHEIGHT@0"
glide_name_68: .asciz "_GRSSTSCREENWIDTH@0"
glide_name_69: .asciz "_GRSSTSELECT@4"
glide_name_70: .asciz "_GRSSTSTATUS@0"
glide_name_71: .asciz "_GRSSTVRETRACEON@0"
glide_name_72: .asciz "_GRSSTVIDEOLINE@0"
glide_name_73: .asciz "_GRSSTWINCLOSE@0"
glide_name_74: .asciz "_GRSSTWINOPEN@28"
glide_name_75: .asciz "_GRTEXCALCMEMREQUIRED@16"
glide_name_76: .asciz "_GRTEXCLAMPMODE@12"
glide_name_77: .asciz "_GRTEXCOMBINE@28"
glide_name_78: .asciz "_GRTEXCOMBINEFUNCTION@8"
glide_name_79: .asciz "_GRTEXDETAILCONTROL@16"
glide_name_80: .asciz "_GRTEXDOWNLOADMIPMAP@16"
glide_name_81: .asciz "_GRTEXDOWNLOADMIPMAPLEVEL@32"
glide_name_82: .asciz "_GRTEXDOWNLOADMIPMAPLEVELPARTIAL@40"
glide_name_83: .asciz "_GRTEXDOWNLOADTABLE@12"
glide_name_84: .asciz "_GRTEXDOWNLOADTABLEPARTIAL@20"
glide_name_85: .asciz "_GRTEXFILTERMODE@12"
glide_name_86: .asciz "_GRTEXLODBIASVALUE@8"
glide_name_87: .asciz "_GRTEXMAXADDRESS@4"
glide_name_88: .asciz "_GRTEXMINADDRESS@4"
glide_name_89: .asciz "_GRTEXMIPMAPMODE@12"
glide_name_90: .asciz "_GRTEXMULTIBASE@8"
glide_name_91: .asciz "_GRTEXMULTIBASEADDRESS@20"
glide_name_92: .asciz "_GRTEXNCCTABLE@8"
glide_name_93: .asciz "_GRTEXSOURCE@16"
glide_name_94: .asciz "_GRTEXTEXTUREMEMREQUIRED@8"
glide_name_95: .asciz "_GRTRISTATS@8"
glide_name_96: .asciz "_GU3DFGETINFO@8"
glide_name_97: .asciz "_GU3DFLOAD@8"
glide_name_98: .asciz "_GUAADRAWTRIANGLEWITHCLIP@12"
glide_name_99: .asciz "_GUALPHASOURCE@4"
glide_name_100: .asciz "_GUCOLORCOMBINEFUNCTION@4"
glide_name_101: .asciz "_GUDRAWPOLYGONVERTEXLISTWITHCLIP@8"
glide_name_102: .asciz "_GUDRAWTRIANGLEWITHCLIP@12"
glide_name_103: .asciz "_GUENCODERGBA@16"
glide_name_104: .asciz "_GUENDIANSWAPBYTES@4"
glide_name_105: .asciz "_GUENDIANSWAPWORDS@4"
glide_name_106: .asciz "_GUFOGGENERATEEXP@8"
glide_name_107: .asciz "_GUFOGGENERATEEXP2@8"
glide_name_108: .asciz "_GUFOGGENERATELINEAR@12"
glide_name_109: .asciz "_GUFOGTABLEINDEXTOW@4"
glide_name_110: .asciz "_GUMPDRAWTRIANGLE@12"
glide_name_111: .asciz "_GUMPINIT@0"
glide_name_112: .asciz "_GUMPTEXCOMBINEFUNCTION@4"
glide_name_113: .asciz "_GUMPTEXSOURCE@4"
glide_name_114: .asciz "_GUMOVIESETNAME@4"
glide_name_115: .asciz "_GUMOVIESTART@0"
glide_name_116: .asciz "_GUMOVIESTOP@0"
glide_name_117: .asciz "_GUTEXALLOCATEMEMORY@60"
glide_name_118: .asciz "_GUTEXCHANGEATTRIBUTES@48"
glide_name_119: .asciz "_GUTEXCOMBINEFUNCTION@8"
glide_name_120: .asciz "_GUTEXCREATECOLORMIPMAP@0"
glide_name_121: .asciz "_GUTEXDOWNLOADMIPMAP@12"
glide_name_122: .asciz "_GUTEXDOWNLOADMIPMAPLEVEL@12"
glide_name_123: .asciz "_GUTEXGETCURRENTMIPMAP@4"
glide_name_124: .asciz "_GUTEXGETMIPMAPINFO@4"
glide_name_125: .asciz "_GUTEXMEMQUERYAVAIL@4"
glide_name_126: .asciz "_GUTEXMEMRESET@0"
glide_name_127: .asciz "_GUTEXSOURCE@4"
glide_name_128: .asciz "_GUFBREADREGION@24"
glide_name_129: .asciz "_GUFBWRITEREGION@24"

        .section .note.GNU-stack,"",@progbits
