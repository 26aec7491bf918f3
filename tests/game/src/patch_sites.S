# The bytes the game patches check and rewrite, at the game's link addresses: the 82 screen-width
# constants of the widened view besides the two screen centres of depth.S (rules A, C, D, E, F at
# extension 0), its table of column positions, the draw distance's frustum constants, shift
# counts, object lists and the operands that name them, and the routine whose EAX is the far
# plane, the two distance-level sites of the detail level, and the unlock's progress routines
# (save, with its source operand at 0x3B978; loaded; championship won). None of the data is
# run; the routines are called by patches.c.

        # The three object lists, 12800 bytes each.
        .section .site.57d90,"aw",@progbits
        .globl game_object_list1, game_object_list2, game_object_list3
game_object_list1:      .skip 12800
game_object_list2:      .skip 12800
game_object_list3:      .skip 12800

        # void save_progress(void): the game's save routine; the source operand of its copy (at
        # 0x3B978) names the progress record.
        .section .site.3b934,"ax",@progbits
        .globl save_progress
save_progress:
        pushl %esi
        pushl %edi
        pushl %ecx
        nop
        nop
        .org 0x3B977 - 0x3B934, 0x90
        movl $game_progress, %esi
        movl $game_saved_progress, %edi
        movl $0x8500 / 4, %ecx
        cld
        rep movsl
        popl %ecx
        popl %edi
        popl %esi
        ret

        # void progress_loaded(void): where the game has loaded a progress record.
        .section .site.41079,"ax",@progbits
        .globl progress_loaded
progress_loaded:
        nop
        nop
        nop
        nop
        nop
        ret

        # void championship_won(EAX: the championship's byte offset from the first record).
        .section .site.4a3e9,"ax",@progbits
        .globl championship_won
championship_won:
        nop
        nop
        nop
        nop
        nop
        movl $1, game_progress + 0xC8(%eax)
        ret

        # Operands of the first and third object lists.
        .section .site.78d7d,"a",@progbits
        .long game_object_list1     # 0x78d7d
        .org 0x78DEB - 0x78D7D
        .long game_object_list3     # 0x78deb
        .org 0x78E07 - 0x78D7D
        .long game_object_list3     # 0x78e07

        # The frustum constants (the far value -40000), the eight shift counts and the first
        # list's operands, in the sections between the native renderer's places (native.S; the
        # operand at 0x7A53D lies in its world-cells routine, `game_drawn_edi`).
        .section .site.7a08c,"a",@progbits
        .globl game_frustum
game_frustum:
        .long -14358                # 0x7a08c
        .long 0
        .long -40000                # 0x7a094
        .long 14358                 # 0x7a098
        .long 0
        .long -40000                # 0x7a0a0
        .section .site.7a18e,"a",@progbits
        .byte 14                    # 0x7a18e
        .org 0x7A191 - 0x7A18E
        .byte 14
        .org 0x7A1B4 - 0x7A18E
        .byte 14
        .org 0x7A1B7 - 0x7A18E
        .byte 14
        .org 0x7A375 - 0x7A18E
        .byte 14
        .org 0x7A378 - 0x7A18E
        .byte 14
        .org 0x7A39B - 0x7A18E
        .byte 14
        .org 0x7A39E - 0x7A18E
        .byte 14
        .section .site.7a57d,"a",@progbits
        .long game_object_list1     # 0x7a57d
        .org 0x7A594 - 0x7A57D
        .long game_object_list1
        .section .site.7a631,"a",@progbits
        .long game_object_list1     # 0x7a631
        .org 0x7A668 - 0x7A631
        .long game_object_list1     # 0x7a668

        # Operands of all three lists.
        .section .site.82144,"a",@progbits
        .long game_object_list1     # 0x82144
        .org 0x8214A - 0x82144
        .long game_object_list2     # 0x8214a
        .org 0x82150 - 0x82144
        .long game_object_list3     # 0x82150
        .org 0x82329 - 0x82144
        .long game_object_list3     # 0x82329
        .org 0x8248E - 0x82144
        .long game_object_list2     # 0x8248e

        # The distance-level sites (29 bytes each: test the detail switch, choose a level),
        # each followed by its continuation.
        .section .site.829b8,"a",@progbits
        .globl game_detail_site1, game_detail_site2
game_detail_site1:
        .byte 0xF7, 0x05
        .long game_mirror_flag
        .byte 0x01, 0x00, 0x00, 0x00, 0x74, 0x05, 0xBF, 0x34, 0x00, 0x00, 0x00, 0x3B, 0x41, 0x08, 0x7F, 0x0F
        .byte 0xBF, 0x34, 0x00, 0x00, 0x00, 0x3B, 0x41
        .org 0x82ADA - 0x829B8
game_detail_site2:
        .byte 0xF7, 0x05
        .long game_mirror_flag
        .byte 0x01, 0x00, 0x00, 0x00, 0x74, 0x05, 0xBF, 0x34, 0x00, 0x00, 0x00, 0x3B, 0x41, 0x08, 0x7F, 0x0F
        .byte 0xBF, 0x34, 0x00, 0x00, 0x00, 0x3B, 0x41

        # uint32_t far_plane(EAX): the place where the game sets its far plane from EAX.
        .section .site.82fa4,"ax",@progbits
        .globl far_plane
far_plane:
        nop
        nop
        nop
        nop
        nop
        ret

        # The column table: entry i holds i, entry 639 holds 639.8.
        .section .site.ae6cc,"a",@progbits
        .globl game_column_table
game_column_table:
        .float 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        .float 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
        .float 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47
        .float 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63
        .float 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79
        .float 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95
        .float 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111
        .float 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127
        .float 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143
        .float 144, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159
        .float 160, 161, 162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175
        .float 176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191
        .float 192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207
        .float 208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221, 222, 223
        .float 224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 239
        .float 240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253, 254, 255
        .float 256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 267, 268, 269, 270, 271
        .float 272, 273, 274, 275, 276, 277, 278, 279, 280, 281, 282, 283, 284, 285, 286, 287
        .float 288, 289, 290, 291, 292, 293, 294, 295, 296, 297, 298, 299, 300, 301, 302, 303
        .float 304, 305, 306, 307, 308, 309, 310, 311, 312, 313, 314, 315, 316, 317, 318, 319
        .float 320, 321, 322, 323, 324, 325, 326, 327, 328, 329, 330, 331, 332, 333, 334, 335
        .float 336, 337, 338, 339, 340, 341, 342, 343, 344, 345, 346, 347, 348, 349, 350, 351
        .float 352, 353, 354, 355, 356, 357, 358, 359, 360, 361, 362, 363, 364, 365, 366, 367
        .float 368, 369, 370, 371, 372, 373, 374, 375, 376, 377, 378, 379, 380, 381, 382, 383
        .float 384, 385, 386, 387, 388, 389, 390, 391, 392, 393, 394, 395, 396, 397, 398, 399
        .float 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415
        .float 416, 417, 418, 419, 420, 421, 422, 423, 424, 425, 426, 427, 428, 429, 430, 431
        .float 432, 433, 434, 435, 436, 437, 438, 439, 440, 441, 442, 443, 444, 445, 446, 447
        .float 448, 449, 450, 451, 452, 453, 454, 455, 456, 457, 458, 459, 460, 461, 462, 463
        .float 464, 465, 466, 467, 468, 469, 470, 471, 472, 473, 474, 475, 476, 477, 478, 479
        .float 480, 481, 482, 483, 484, 485, 486, 487, 488, 489, 490, 491, 492, 493, 494, 495
        .float 496, 497, 498, 499, 500, 501, 502, 503, 504, 505, 506, 507, 508, 509, 510, 511
        .float 512, 513, 514, 515, 516, 517, 518, 519, 520, 521, 522, 523, 524, 525, 526, 527
        .float 528, 529, 530, 531, 532, 533, 534, 535, 536, 537, 538, 539, 540, 541, 542, 543
        .float 544, 545, 546, 547, 548, 549, 550, 551, 552, 553, 554, 555, 556, 557, 558, 559
        .float 560, 561, 562, 563, 564, 565, 566, 567, 568, 569, 570, 571, 572, 573, 574, 575
        .float 576, 577, 578, 579, 580, 581, 582, 583, 584, 585, 586, 587, 588, 589, 590, 591
        .float 592, 593, 594, 595, 596, 597, 598, 599, 600, 601, 602, 603, 604, 605, 606, 607
        .float 608, 609, 610, 611, 612, 613, 614, 615, 616, 617, 618, 619, 620, 621, 622, 623
        .float 624, 625, 626, 627, 628, 629, 630, 631, 632, 633, 634, 635, 636, 637, 638, 639.8
        .float 640, 641, 642, 643, 644, 645, 646, 647, 648, 649, 650, 651, 652, 653, 654, 655
        .float 656, 657, 658, 659, 660, 661, 662, 663, 664, 665, 666, 667, 668, 669, 670, 671
        .float 672, 673, 674, 675, 676, 677, 678, 679, 680, 681, 682, 683, 684, 685, 686, 687
        .float 688, 689, 690, 691, 692, 693, 694, 695, 696, 697, 698, 699, 700, 701, 702, 703
        .float 704, 705, 706, 707, 708, 709, 710, 711, 712, 713, 714, 715, 716, 717, 718, 719
        .float 720, 721, 722, 723, 724, 725, 726, 727, 728, 729, 730, 731, 732, 733, 734, 735
        .float 736, 737, 738, 739, 740, 741, 742, 743, 744, 745, 746, 747, 748, 749, 750, 751
        .float 752, 753, 754, 755, 756, 757, 758, 759, 760, 761, 762, 763, 764, 765, 766, 767
        .float 768, 769, 770, 771, 772, 773, 774, 775, 776, 777, 778, 779, 780, 781, 782, 783
        .float 784, 785, 786, 787, 788, 789, 790, 791, 792, 793, 794, 795, 796, 797, 798, 799
        .float 800, 801, 802, 803, 804, 805, 806, 807, 808, 809, 810, 811, 812, 813, 814, 815
        .float 816, 817, 818, 819, 820, 821, 822, 823, 824, 825, 826, 827, 828, 829, 830, 831
        .float 832, 833, 834, 835, 836, 837, 838, 839, 840, 841, 842, 843, 844, 845, 846, 847
        .float 848, 849, 850, 851, 852, 853, 854, 855, 856, 857, 858, 859, 860, 861, 862, 863
        .float 864, 865, 866, 867, 868, 869, 870, 871, 872, 873, 874, 875, 876, 877, 878, 879
        .float 880, 881, 882, 883, 884, 885, 886, 887, 888, 889, 890, 891, 892, 893, 894, 895
        .float 896, 897, 898, 899, 900, 901, 902, 903, 904, 905, 906, 907, 908, 909, 910, 911
        .float 912, 913, 914, 915, 916, 917, 918, 919, 920, 921, 922, 923, 924, 925, 926, 927
        .float 928, 929, 930, 931, 932, 933, 934, 935, 936, 937, 938, 939, 940, 941, 942, 943
        .float 944, 945, 946, 947, 948, 949, 950, 951, 952, 953, 954, 955, 956, 957, 958, 959
        .float 960, 961, 962, 963, 964, 965, 966, 967, 968, 969, 970, 971, 972, 973, 974, 975
        .float 976, 977, 978, 979, 980, 981, 982, 983, 984, 985, 986, 987, 988, 989, 990, 991
        .float 992, 993, 994, 995, 996, 997, 998, 999, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007
        .float 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015, 1016, 1017, 1018, 1019, 1020, 1021, 1022, 1023
        .float 1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 1034, 1035, 1036, 1037, 1038, 1039
        .float 1040, 1041, 1042, 1043, 1044, 1045, 1046, 1047, 1048, 1049, 1050, 1051, 1052, 1053, 1054, 1055
        .float 1056, 1057, 1058, 1059, 1060, 1061, 1062, 1063, 1064, 1065, 1066, 1067, 1068, 1069, 1070, 1071
        .float 1072, 1073, 1074, 1075, 1076, 1077, 1078, 1079, 1080, 1081, 1082, 1083, 1084, 1085, 1086, 1087
        .float 1088, 1089, 1090, 1091, 1092, 1093, 1094, 1095, 1096, 1097, 1098, 1099, 1100, 1101, 1102, 1103
        .float 1104, 1105, 1106, 1107, 1108, 1109, 1110, 1111, 1112, 1113, 1114, 1115, 1116, 1117, 1118, 1119
        .float 1120, 1121, 1122, 1123, 1124, 1125, 1126, 1127, 1128, 1129, 1130, 1131, 1132, 1133, 1134, 1135
        .float 1136, 1137, 1138, 1139, 1140, 1141, 1142, 1143, 1144, 1145, 1146, 1147, 1148, 1149, 1150, 1151
        .float 1152, 1153, 1154, 1155, 1156, 1157, 1158, 1159, 1160, 1161, 1162, 1163, 1164, 1165, 1166, 1167
        .float 1168, 1169, 1170, 1171, 1172, 1173, 1174, 1175, 1176, 1177, 1178, 1179, 1180, 1181, 1182, 1183
        .float 1184, 1185, 1186, 1187, 1188, 1189, 1190, 1191, 1192, 1193, 1194, 1195, 1196, 1197, 1198, 1199
        .float 1200, 1201, 1202, 1203, 1204, 1205, 1206, 1207, 1208, 1209, 1210, 1211, 1212, 1213, 1214, 1215
        .float 1216, 1217, 1218, 1219, 1220, 1221, 1222, 1223, 1224, 1225, 1226, 1227, 1228, 1229, 1230, 1231
        .float 1232, 1233, 1234, 1235, 1236, 1237, 1238, 1239, 1240, 1241, 1242, 1243, 1244, 1245, 1246, 1247
        .float 1248, 1249, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 1259, 1260, 1261, 1262, 1263
        .float 1264, 1265, 1266, 1267, 1268, 1269, 1270, 1271, 1272, 1273, 1274, 1275, 1276, 1277, 1278, 1279
        .float 1280, 1281, 1282, 1283, 1284, 1285, 1286, 1287, 1288, 1289, 1290, 1291, 1292, 1293, 1294, 1295
        .float 1296, 1297, 1298, 1299, 1300, 1301, 1302, 1303, 1304, 1305, 1306, 1307, 1308, 1309, 1310, 1311
        .float 1312, 1313, 1314, 1315, 1316, 1317, 1318, 1319, 1320, 1321, 1322, 1323, 1324, 1325, 1326, 1327
        .float 1328, 1329, 1330, 1331, 1332, 1333, 1334, 1335, 1336, 1337, 1338, 1339, 1340, 1341, 1342, 1343
        .float 1344, 1345, 1346, 1347, 1348, 1349, 1350, 1351, 1352, 1353, 1354, 1355, 1356, 1357, 1358, 1359
        .float 1360, 1361, 1362, 1363, 1364, 1365, 1366, 1367, 1368, 1369, 1370, 1371, 1372, 1373, 1374, 1375
        .float 1376, 1377, 1378, 1379, 1380, 1381, 1382, 1383, 1384, 1385, 1386, 1387, 1388, 1389, 1390, 1391
        .float 1392, 1393, 1394, 1395, 1396, 1397, 1398, 1399, 1400, 1401, 1402, 1403, 1404, 1405, 1406, 1407
        .float 1408, 1409, 1410, 1411, 1412, 1413, 1414, 1415, 1416, 1417, 1418, 1419, 1420, 1421, 1422, 1423
        .float 1424, 1425, 1426, 1427, 1428, 1429, 1430, 1431, 1432, 1433, 1434, 1435, 1436, 1437, 1438, 1439
        .float 1440, 1441, 1442, 1443, 1444, 1445, 1446, 1447, 1448, 1449, 1450, 1451, 1452, 1453, 1454, 1455
        .float 1456, 1457, 1458, 1459, 1460, 1461, 1462, 1463, 1464, 1465, 1466, 1467, 1468, 1469, 1470, 1471
        .float 1472, 1473, 1474, 1475, 1476, 1477, 1478, 1479, 1480, 1481, 1482, 1483, 1484, 1485, 1486, 1487
        .float 1488, 1489, 1490, 1491, 1492, 1493, 1494, 1495, 1496, 1497, 1498, 1499, 1500, 1501, 1502, 1503
        .float 1504, 1505, 1506, 1507, 1508, 1509, 1510, 1511, 1512, 1513, 1514, 1515, 1516, 1517, 1518, 1519
        .float 1520, 1521, 1522, 1523, 1524, 1525, 1526, 1527, 1528, 1529, 1530, 1531, 1532, 1533, 1534, 1535
        .float 1536, 1537, 1538, 1539, 1540, 1541, 1542, 1543, 1544, 1545, 1546, 1547, 1548, 1549, 1550, 1551
        .float 1552, 1553, 1554, 1555, 1556, 1557, 1558, 1559, 1560, 1561, 1562, 1563, 1564, 1565, 1566, 1567
        .float 1568, 1569, 1570, 1571, 1572, 1573, 1574, 1575, 1576, 1577, 1578, 1579, 1580, 1581, 1582, 1583
        .float 1584, 1585, 1586, 1587, 1588, 1589, 1590, 1591, 1592, 1593, 1594, 1595, 1596, 1597, 1598, 1599
        .float 1600, 1601, 1602, 1603, 1604, 1605, 1606, 1607, 1608, 1609, 1610, 1611, 1612, 1613, 1614, 1615
        .float 1616, 1617, 1618, 1619, 1620, 1621, 1622, 1623, 1624, 1625, 1626, 1627, 1628, 1629, 1630, 1631
        .float 1632, 1633, 1634, 1635, 1636, 1637, 1638, 1639, 1640, 1641, 1642, 1643, 1644, 1645, 1646, 1647
        .float 1648, 1649, 1650, 1651, 1652, 1653, 1654, 1655, 1656, 1657, 1658, 1659, 1660, 1661, 1662, 1663
        .float 1664, 1665, 1666, 1667, 1668, 1669, 1670, 1671, 1672, 1673, 1674, 1675, 1676, 1677, 1678, 1679
        .float 1680, 1681, 1682, 1683, 1684, 1685, 1686, 1687, 1688, 1689, 1690, 1691, 1692, 1693, 1694, 1695
        .float 1696, 1697, 1698, 1699, 1700, 1701, 1702, 1703, 1704, 1705, 1706, 1707, 1708, 1709, 1710, 1711
        .float 1712, 1713, 1714, 1715, 1716, 1717, 1718, 1719, 1720, 1721, 1722, 1723, 1724, 1725, 1726, 1727
        .float 1728, 1729, 1730, 1731, 1732, 1733, 1734, 1735, 1736, 1737, 1738, 1739, 1740, 1741, 1742, 1743
        .float 1744, 1745, 1746, 1747, 1748, 1749, 1750, 1751, 1752, 1753, 1754, 1755, 1756, 1757, 1758, 1759
        .float 1760, 1761, 1762, 1763, 1764, 1765, 1766, 1767, 1768, 1769, 1770, 1771, 1772, 1773, 1774, 1775
        .float 1776, 1777, 1778, 1779, 1780, 1781, 1782, 1783, 1784, 1785, 1786, 1787, 1788, 1789, 1790, 1791
        .float 1792, 1793, 1794, 1795, 1796, 1797, 1798, 1799, 1800, 1801, 1802, 1803, 1804, 1805, 1806, 1807
        .float 1808, 1809, 1810, 1811, 1812, 1813, 1814, 1815, 1816, 1817, 1818, 1819, 1820, 1821, 1822, 1823
        .float 1824, 1825, 1826, 1827, 1828, 1829, 1830, 1831, 1832, 1833, 1834, 1835, 1836, 1837, 1838, 1839
        .float 1840, 1841, 1842, 1843, 1844, 1845, 1846, 1847, 1848, 1849, 1850, 1851, 1852, 1853, 1854, 1855
        .float 1856, 1857, 1858, 1859, 1860, 1861, 1862, 1863, 1864, 1865, 1866, 1867, 1868, 1869, 1870, 1871
        .float 1872, 1873, 1874, 1875, 1876, 1877, 1878, 1879, 1880, 1881, 1882, 1883, 1884, 1885, 1886, 1887
        .float 1888, 1889, 1890, 1891, 1892, 1893, 1894, 1895, 1896, 1897, 1898, 1899, 1900, 1901, 1902, 1903
        .float 1904, 1905, 1906, 1907, 1908, 1909, 1910, 1911, 1912, 1913, 1914, 1915, 1916, 1917, 1918, 1919
        .float 1920, 1921, 1922, 1923, 1924, 1925, 1926, 1927, 1928, 1929, 1930, 1931, 1932, 1933, 1934, 1935
        .float 1936, 1937, 1938, 1939, 1940, 1941, 1942, 1943, 1944, 1945, 1946, 1947, 1948, 1949, 1950, 1951
        .float 1952, 1953, 1954, 1955, 1956, 1957, 1958, 1959, 1960, 1961, 1962, 1963, 1964, 1965, 1966, 1967
        .float 1968, 1969, 1970, 1971, 1972, 1973, 1974, 1975, 1976, 1977, 1978, 1979, 1980, 1981, 1982, 1983
        .float 1984, 1985, 1986, 1987, 1988, 1989, 1990, 1991, 1992, 1993, 1994, 1995, 1996, 1997, 1998, 1999
        .float 2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011, 2012, 2013, 2014, 2015
        .float 2016, 2017, 2018, 2019, 2020, 2021, 2022, 2023, 2024, 2025, 2026, 2027, 2028, 2029, 2030, 2031
        .float 2032, 2033, 2034, 2035, 2036, 2037, 2038, 2039, 2040, 2041, 2042, 2043, 2044, 2045, 2046, 2047

        # The screen-width constants.
        .section .site.79d92,"a",@progbits
        .org 0x0
        .long 0x13f  # 0x79d92, rule A
        .org 0xdf
        .long 0x13f  # 0x79e71, rule A
        .section .site.7b4d8,"a",@progbits
        .org 0x0
        .long 0x13f  # 0x7b4d8, rule A
        .org 0x379
        .long 0x13f  # 0x7b851, rule A
        .org 0x3c4
        .long 0x13f  # 0x7b89c, rule A
        .section .site.ca2b2,"a",@progbits
        .org 0x0
        .long 0x13f  # 0xca2b2, rule A
        .org 0xcb
        .long 0x13f  # 0xca37d, rule A
        .org 0x329
        .long 0x27e0000  # 0xca5db, rule C
        .org 0x378
        .long 0x27e0000  # 0xca62a, rule C
        .org 0x56f
        .long 0x27e0000  # 0xca821, rule C
        .org 0x58e
        .long 0x27e0000  # 0xca840, rule C
        .org 0x16c1
        .long 0x9fc  # 0xcb973, rule F
        .section .site.cbac0,"a",@progbits
        .org 0x0
        .long 0x9fc  # 0xcbac0, rule F
        .section .site.cddd2,"a",@progbits
        .org 0x0
        .long 0x13f  # 0xcddd2, rule A
        .org 0xcb
        .long 0x13f  # 0xcde9d, rule A
        .org 0x329
        .long 0x27e0000  # 0xce0fb, rule C
        .org 0x378
        .long 0x27e0000  # 0xce14a, rule C
        .org 0x56d
        .long 0x27e0000  # 0xce33f, rule C
        .org 0x58c
        .long 0x27e0000  # 0xce35e, rule C
        .org 0x860
        .long 0x13f  # 0xce632, rule A
        .org 0x92b
        .long 0x13f  # 0xce6fd, rule A
        .org 0xb89
        .long 0x27e0000  # 0xce95b, rule C
        .org 0xbd8
        .long 0x27e0000  # 0xce9aa, rule C
        .org 0xdcd
        .long 0x27e0000  # 0xceb9f, rule C
        .org 0xdec
        .long 0x27e0000  # 0xcebbe, rule C
        .section .site.cef40,"a",@progbits
        .org 0x0
        .word 0x13f  # 0xcef40, rule A
        .org 0x139
        .word 0x13f  # 0xcf079, rule A
        .org 0x394
        .word 0x13f  # 0xcf2d4, rule A
        .org 0x4d0
        .word 0x13f  # 0xcf410, rule A
        # (the far distance at 0xCF474 is the native renderer's, native.S)
        .section .site.cfc11,"a",@progbits
        .org 0x0
        .long 0x13f  # 0xcfc11, rule A
        .org 0x8b
        .long 0x13f  # 0xcfc9c, rule A
        .org 0x1ed
        .word 0x13f  # 0xcfdfe, rule A
        .org 0x283
        .word 0x13f  # 0xcfe94, rule A
        .org 0x3ed
        .long 0x27e0000  # 0xcfffe, rule C
        .org 0x42c
        .long 0x27e  # 0xd003d, rule D
        .org 0x43c
        .long 0x27e0000  # 0xd004d, rule C
        .org 0x464
        .long 0x27e  # 0xd0075, rule D
        .org 0x474
        .long 0x27e0000  # 0xd0085, rule C
        .section .site.d027d,"a",@progbits
        .org 0x0
        .long 0x27e0000  # 0xd027d, rule C
        .org 0x21
        .long 0x27e0000  # 0xd029e, rule C
        .section .site.d03d2,"a",@progbits
        .org 0x0
        .long 0x27e0000  # 0xd03d2, rule C
        .org 0x20
        .long 0x27e0000  # 0xd03f2, rule C
        .org 0x1e30
        .long 0x13f  # 0xd2202, rule A
        .org 0x1efb
        .long 0x13f  # 0xd22cd, rule A
        .org 0x2159
        .long 0x27e0000  # 0xd252b, rule C
        .org 0x21a8
        .long 0x27e0000  # 0xd257a, rule C
        .org 0x239d
        .long 0x27e0000  # 0xd276f, rule C
        .org 0x23bc
        .long 0x27e0000  # 0xd278e, rule C
        .org 0x2690
        .long 0x13f  # 0xd2a62, rule A
        .org 0x275b
        .long 0x13f  # 0xd2b2d, rule A
        .org 0x29b9
        .long 0x27e0000  # 0xd2d8b, rule C
        .org 0x2a08
        .long 0x27e0000  # 0xd2dda, rule C
        .org 0x2bfd
        .long 0x27e0000  # 0xd2fcf, rule C
        .org 0x2c1c
        .long 0x27e0000  # 0xd2fee, rule C
        .org 0x2e9b
        .long 0x13f  # 0xd326d, rule A
        .org 0x2f26
        .long 0x13f  # 0xd32f8, rule A
        .org 0x3066
        .word 0x13f  # 0xd3438, rule A
        .org 0x30fe
        .word 0x13f  # 0xd34d0, rule A
        .org 0x3268
        .long 0x27e0000  # 0xd363a, rule C
        .org 0x32a7
        .long 0x27e  # 0xd3679, rule D
        .org 0x32b7
        .long 0x27e0000  # 0xd3689, rule C
        .org 0x32df
        .long 0x27e  # 0xd36b1, rule D
        .org 0x32ef
        .long 0x27e0000  # 0xd36c1, rule C
        .org 0x349b
        .long 0x27e0000  # 0xd386d, rule C
        .org 0x34bc
        .long 0x27e0000  # 0xd388e, rule C
        .org 0x357e
        .long 0x27e0000  # 0xd3950, rule C
        .org 0x35a0
        .long 0x27e0000  # 0xd3972, rule C
        .org 0x4bc0
        .word 0x13f  # 0xd4f92, rule A
        .org 0x4ccd
        .word 0x13f  # 0xd509f, rule A
        .org 0x4ee0
        .word 0x13f  # 0xd52b2, rule A
        .org 0x4ff0
        .word 0x13f  # 0xd53c2, rule A
        .org 0x5225
        .long 0x27e0000  # 0xd55f7, rule C
        .org 0x5270
        .long 0x27e0000  # 0xd5642, rule C
        .org 0x5529
        .long 0x27e0000  # 0xd58fb, rule C
        .org 0x5548
        .long 0x27e0000  # 0xd591a, rule C
        .org 0x57da
        .long 0x13f  # 0xd5bac, rule A
        .org 0x5885
        .long 0x13f  # 0xd5c57, rule A
        .org 0x5ac9
        .long 0x27e0000  # 0xd5e9b, rule C
        .org 0x5b18
        .long 0x27e0000  # 0xd5eea, rule C
        .org 0x5d0d
        .long 0x27e0000  # 0xd60df, rule C
        .org 0x5d2c
        .long 0x27e0000  # 0xd60fe, rule C
        .section .site.df25b,"a",@progbits
        .org 0x0
        .long 0x27f  # 0xdf25b, rule E

        .section .note.GNU-stack,"",@progbits
