BM
req_2inc_9""
mon_1tcpexample.com »*eth0"
mon_2icmp1.1.1.1(À>