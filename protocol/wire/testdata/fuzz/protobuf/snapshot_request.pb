2)
req_1"host.processes"host.connections