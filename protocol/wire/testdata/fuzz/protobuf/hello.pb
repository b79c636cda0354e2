
²desk-01windows"1.4.20ÿÿÿÿÿÿÿÿÿ:‰
net.icmp
net.dns
	wifi.readnet.icmpnet.dnsnet.icmp"server_config*9f86d081884c7d652
	wifi.read
no_adapter2
z.otherunknown