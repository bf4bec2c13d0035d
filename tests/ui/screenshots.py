"""Writes pictures of the window to docs/: the main window with a connected
user and some log lines (and the option pages once they exist)."""

import ftplib
import os
import socket
import subprocess
import sys
import threading
import time

root = sys.argv[1]
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
os.environ.setdefault("SKERROW_BINARY", os.path.join(root, "build", "skerrow"))

from skerrow_server import scaled, wait_for  # noqa: E402
from skerrow_window import SkerrowWindow, Xvfb  # noqa: E402

GRAB = os.path.join(root, "build", "tests", "skerrow_grab")
DOCS = os.path.join(root, "docs")


def grab(session, window, name):
    path = os.path.join(DOCS, name)
    subprocess.run([GRAB, str(window), path], env=session.xvfb.env(), check=True, timeout=scaled(30))
    print("wrote", path)


def main():
    os.makedirs(DOCS, exist_ok=True)
    xvfb = Xvfb()
    session = SkerrowWindow(xvfb, users=["anonymous,,0,1", "ana,secreto,1,1"], log_level=1,
                            extra_config="[Logins]\nDeny=\"192.0.2.0/24, 2001:db8:bad::/48\"\n")
    public = session.folder("publico")
    with open(os.path.join(public, "leeme.txt"), "w") as out:
        out.write("Hola\n")
    session.folders = ["/=" + public + "/,1,1"]
    try:
        session.start()
        client = ftplib.FTP()
        client.connect("127.0.0.1", session.port, timeout=scaled(10))
        client.login("ana", "secreto")
        client.nlst()
        second = ftplib.FTP()
        second.connect("127.0.0.1", session.port, timeout=scaled(10))
        guess_passwords(session.port, "127.0.0.5", 10)
        # Let the window draw the new rows and lines.
        wait_for(lambda: False, 1.0)
        grab(session, session.window, "skerrow.png")
        for page in pages():
            page(session)
        second.close()
        client.quit()
    finally:
        session.cleanup()
    try:
        transfers(xvfb)
    finally:
        xvfb.stop()


def paced(port, command, rate, stop, payload=None):
    """A client that downloads (or uploads payload) at rate bytes a second
    until stop is set."""
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=scaled(10))
    ftp.login("ana", "secreto")
    ftp.sendcmd("TYPE I")
    data = ftp.transfercmd(command)
    chunk = rate // 10
    while not stop.is_set():
        if payload is None:
            data.recv(chunk)
        else:
            data.sendall(payload[:chunk])
        time.sleep(0.1)
    data.close()
    ftp.close()


def transfers(xvfb):
    """The extended mode's table with four transfers running, one of them
    curl's download held to its user's limit of 1 MiB/s."""
    session = SkerrowWindow(xvfb, users=["ana,secreto,1,1", "luis,clave,1,1"], log_level=1,
                            extra_config="[Extended]\nEnabled=1\n[Limits]\nUser.luis=\"1024,0\"\n")
    public = session.folder("publico")
    for name in ("debian-12.iso", "fotos.zip"):
        with open(os.path.join(public, name), "wb") as out:
            out.truncate(2 * 1024 * 1024 * 1024)
    session.folders = ["/=" + public + "/,1,1"]
    stop = threading.Event()
    try:
        session.start()
        clients = [threading.Thread(target=paced, args=args, daemon=True) for args in (
            (session.port, "RETR debian-12.iso", 3 * 1024 * 1024, stop),
            (session.port, "RETR fotos.zip", 800 * 1024, stop),
            (session.port, "STOR informe.pdf", 400 * 1024, stop, b"x" * 1024 * 1024))]
        for client in clients:
            client.start()
        limited = subprocess.Popen(["curl", "-s", "-o", os.devnull, "ftp://luis:clave@127.0.0.1:%d/fotos.zip"
                                    % session.port])
        # Progress and speeds settle, and the graph gathers some seconds.
        wait_for(lambda: False, 8.0)
        grab(session, session.window, "skerrow-transfers.png")
        limited.terminate()
        limited.wait(scaled(10))
        stop.set()
        for client in clients:
            client.join(scaled(10))
    finally:
        stop.set()
        session.cleanup()


def guess_passwords(port, address, count):
    """count wrong passwords at once from address: enough to ban it."""
    guessers = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=scaled(10),
                                        source_address=(address, 0))
        sock.recv(1024)
        sock.sendall(b"USER ana\r\n")
        sock.recv(1024)
        sock.sendall(b"PASS adivina\r\n")
        guessers.append(sock)
    for sock in guessers:
        try:
            sock.recv(1024)
        except OSError:
            pass
        sock.close()


def pages():
    """The options sheet, one picture per page."""
    def shoot(session):
        session.key(session.window, "alt+o")
        sheet = session.find_window("^Opciones$")
        if sheet is None:
            raise RuntimeError("the options sheet did not open")
        for index, name in enumerate(("options-users.png", "options-folders.png", "options-server.png",
                                    "options-advanced.png", "options-connections.png")):
            if index:
                session.key(sheet, "ctrl+Tab")
            wait_for(lambda: False, 0.5)
            grab(session, sheet, name)
        session.key(sheet, "Escape")
    return [shoot]


if __name__ == "__main__":
    main()
