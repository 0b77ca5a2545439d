"""A standard-library XML-RPC server used as a second peer: prints its port, then serves.

It records every registration and call so tests can see exactly what crossed the wire.
"""
import sys
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer

calls = []


class Peer:
    def test_connection(self):
        return True

    def register_client(self, host, pid, phost, ppid):
        if phost == "unknown":
            raise xmlrpc.client.Fault(106, "parent not registered")
        calls.append(["register_client", [host, pid, phost, ppid]])
        return True

    def echo(self, kwargs, *args):
        calls.append(["echo", [kwargs, list(args)]])
        return [kwargs, list(args)]

    def fault(self, kwargs):
        raise xmlrpc.client.Fault(kwargs["code"], kwargs["text"])

    def boom(self, kwargs):
        raise ValueError("plain failure")

    def recorded(self):
        return calls

    def stop(self):
        server.shutdown_flag = True
        return True


server = SimpleXMLRPCServer(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), allow_none=True,
                            logRequests=False)
server.register_instance(Peer())
server.shutdown_flag = False
print(server.server_address[1], flush=True)
while not server.shutdown_flag:
    server.handle_request()
