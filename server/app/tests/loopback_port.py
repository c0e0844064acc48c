"""A free TCP port on the loopback interface, for the servers the end-to-end tests start."""
import socket


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
