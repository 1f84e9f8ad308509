"""A session of the standard library's POP3 client against vornel.

usage: realclient_poplib.py PORT USER PASSWORD OUTDIR

Prints one line per command with the server's reply (multi-line answers
joined with " | "), and writes every retrieved message to OUTDIR/N.eml and
the answer of TOP 1 0 to OUTDIR/top1.eml, lines joined with CR LF as the
client received them.
"""
import os
import poplib
import sys


def text(reply):
    return reply.decode("latin-1")


def listing(reply):
    first, lines, _ = reply
    return " | ".join([text(first)] + [text(line) for line in lines])


def save(path, lines):
    with open(path, "wb") as out:
        out.write(b"".join(line + b"\r\n" for line in lines))


def main():
    port, user, password, outdir = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    box = poplib.POP3("127.0.0.1", port, timeout=10)
    print("user", text(box.user(user)))
    print("pass", text(box.pass_(password)))
    count, octets = box.stat()
    print("stat", count, octets)
    print("list", listing(box.list()))
    print("uidl", listing(box.uidl()))
    for number in range(1, count + 1):
        first, lines, _ = box.retr(number)
        print("retr", number, text(first))
        save(os.path.join(outdir, "%d.eml" % number), lines)
    first, lines, _ = box.top(1, 0)
    print("top", text(first))
    save(os.path.join(outdir, "top1.eml"), lines)
    print("dele", text(box.dele(1)))
    print("rset", text(box.rset()))
    print("dele", text(box.dele(2)))
    print("quit", text(box.quit()))


if __name__ == "__main__":
    main()
