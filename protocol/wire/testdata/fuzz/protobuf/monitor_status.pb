:z*9f86d081884c7d65
mon_1activeQ
mon_2permission_blockednet.rawnet.dns"
10.0.0.0/8*literal_denied08จร@ 