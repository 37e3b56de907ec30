#!/usr/bin/python3
"""Starts smtp_server.py instances on request, for tests that run under Wine.

A Windows test program under Wine cannot start a Linux program and wait for
it, so the test runner starts this broker on the Linux side first and passes
its port in (BRINDLEPORT_TEST_BROKER=127.0.0.1:PORT). A test connects, sends
one JSON line of server options:

  {"port": 0, "host": "127.0.0.1", "auth_user": "...", "auth_password": "...",
   "auth_mechanisms": "LOGIN", "tls_cert_pem": "...", "tls_key_pem": "...",
   "starttls": false, "data_delay": 0}

and reads one line back: "<port> <spool directory as a Windows path>", or
"error <text>". With "servers": "oauth" it starts tests/oauth/oauth_servers.py
instead (options "client_id", "client_secret", "refresh_token", "mailbox" and
the two PEM texts) and answers "<https port> <smtp port> <its directory>". The server lives while that connection stays open; when the
test closes it, the broker stops the server by its pid and removes its files.

Once listening it prints "<port> <pid>" on standard output. It stops on
SIGTERM or SIGINT, or after --lifetime seconds.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "smtp_server.py")
OAUTH_SERVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oauth",
                             "oauth_servers.py")


def windows_path(path):
    # Wine maps the Unix root to drive Z:.
    return "Z:" + path.replace("/", "\\")


def serve(connection):
    directory = tempfile.mkdtemp(prefix="bp-broker-")
    server = None
    try:
        request = b""
        while not request.endswith(b"\n"):
            chunk = connection.recv(65536)
            if not chunk:
                return
            request += chunk
        options = json.loads(request)
        oauth = options.get("servers") == "oauth"
        if oauth:
            command = [sys.executable, OAUTH_SERVERS, "--host", "127.0.0.1",
                       "--lifetime", "300", "--dir", os.path.join(directory, "state"),
                       "--cert", os.path.join(directory, "tls_cert_pem"),
                       "--key", os.path.join(directory, "tls_key_pem")]
            for name in ("client_id", "client_secret", "refresh_token", "mailbox"):
                command += ["--" + name.replace("_", "-"), options.get(name, "")]
        else:
            # Loopback only, whatever the request says.
            host = options.get("host", "127.0.0.1")
            if host not in ("127.0.0.1", "::1"):
                raise ValueError(f"not a loopback address: {host}")
            command = [sys.executable, SERVER, "--host", host,
                       "--port", str(int(options.get("port", 0))), "--lifetime", "300",
                       "--dir", os.path.join(directory, "spool")]
            if options.get("auth_mechanisms"):
                command += ["--auth-mechanisms", options["auth_mechanisms"]]
            if options.get("starttls"):
                command.append("--starttls")
            if options.get("data_delay"):
                command += ["--data-delay", str(float(options["data_delay"]))]
        if options.get("auth_user"):
            command += ["--auth-user", options["auth_user"],
                        "--auth-password", options.get("auth_password", "")]
        if options.get("tls_cert_pem"):
            for name in ("tls_cert_pem", "tls_key_pem"):
                with open(os.path.join(directory, name), "w") as f:
                    f.write(options[name])
            if not oauth:
                command += ["--tls-cert", os.path.join(directory, "tls_cert_pem"),
                            "--tls-key", os.path.join(directory, "tls_key_pem")]
        with open(os.path.join(directory, "server.err"), "wb") as err:
            server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err)
        line = server.stdout.readline().decode().split()
        if len(line) != (3 if oauth else 2):
            server.wait()
            with open(os.path.join(directory, "server.err")) as f:
                connection.sendall(("error " + f.read().replace("\n", " ") + "\n").encode())
            return
        if oauth:
            state = windows_path(os.path.join(directory, "state"))
            connection.sendall(f"{line[0]} {line[1]} {state}\n".encode())
        else:
            spool = windows_path(os.path.join(directory, "spool"))
            connection.sendall(f"{line[0]} {spool}\n".encode())
        # Held until the test lets go of the server.
        while connection.recv(4096):
            pass
    except (OSError, ValueError) as error:
        try:
            connection.sendall(f"error {error}\n".encode())
        except OSError:
            pass
    finally:
        connection.close()
        if server is not None and server.poll() is None:
            server.terminate()
            server.wait()
        shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=3600)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    print(listener.getsockname()[1], os.getpid(), flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    main()
