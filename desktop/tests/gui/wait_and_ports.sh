# Shell helpers of the whole-program tests and benchmarks; source it.

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# A loopback port for a program to listen on, held until this shell ends by a helper process with a socket
# bound to it with SO_REUSEADDR and SO_REUSEPORT that never listens: no plain bind, no port-0 bind and no
# outgoing connection of any process can take it meanwhile, while servers that set either option (the
# programs under test do) still listen there.
free_port() {
    /usr/bin/python3 -c '
import os, socket, sys, time
holder = socket.socket()
holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
holder.bind(("127.0.0.1", 0))
print(holder.getsockname()[1], flush=True)
if os.fork():
    os._exit(0)
for fd in (0, 1, 2):
    os.close(fd)
while os.path.exists("/proc/%s" % sys.argv[1]):
    time.sleep(1)' "$$"
}
