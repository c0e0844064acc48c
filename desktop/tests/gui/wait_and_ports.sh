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

# A free port below the kernel's ephemeral range, where no "any port" bind of another test can take it.
free_port() {
    /usr/bin/python3 -c '
import random, socket
while True:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", random.randint(20000, 32000)))
        print(s.getsockname()[1])
        break
    except OSError:
        pass
    finally:
        s.close()'
}
