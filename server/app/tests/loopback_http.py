"""The end-to-end tests' side of the loopback: a free port for the server they start, and one request."""
import http.client
import socket


_held = []


def free_port():
    """A port for the server a test starts, held until the test process ends by a socket bound to it with
    SO_REUSEADDR and SO_REUSEPORT that never listens: no plain bind, no port-0 bind and no outgoing connection
    of any process can take it meanwhile, while the server (which sets SO_REUSEADDR) still listens there."""
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    holder.bind(("127.0.0.1", 0))
    _held.append(holder)
    return holder.getsockname()[1]


def raw_request(path, body, content_type="application/json"):
    """The bytes of a POST of `body` to `path` with a Content-Length, for tests that send them on a socket of
    their own (to hang up mid-run, for one)."""
    return (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (path.encode(), content_type.encode(), len(body)) + body)


def exchange(port, method, path, body=None, headers=None, timeout=60):
    """One request on a fresh connection: status, headers with lower-case names, body."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        connection.close()
