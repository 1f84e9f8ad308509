"""The standard library's POP3 client over TLS against vornel.

usage: realclient_poplib_tls.py stls|ssl PORT USER PASSWORD CAFILE OUTDIR

stls: POP3 and stls() on the POP3 port; ssl: POP3_SSL on the POP3S port.
Both with a default context that trusts only CAFILE and checks the name.
Prints the capabilities before and after the switch (stls) and the answer
to LIST, writes every message to OUTDIR/N.eml (CR LF line ends), deletes
them all and quits.
"""
import os
import poplib
import ssl
import sys

# The library refuses lines over 2048 octets; mail may carry longer ones.
poplib._MAXLINE = 1 << 16


def main():
    mode, port, user, password, cafile, outdir = sys.argv[1:7]
    context = ssl.create_default_context(cafile=cafile)
    if mode == "stls":
        box = poplib.POP3("127.0.0.1", int(port), timeout=10)
        print("capa", " ".join(sorted(box.capa())))
        box.stls(context)
        print("capa", " ".join(sorted(box.capa())))
    else:
        box = poplib.POP3_SSL("127.0.0.1", int(port), timeout=10, context=context)
    box.user(user)
    box.pass_(password)
    first, entries, _ = box.list()
    print("list", first.decode("latin-1"), len(entries))
    for number in range(1, len(entries) + 1):
        _, lines, _ = box.retr(number)
        with open(os.path.join(outdir, "%d.eml" % number), "wb") as out:
            out.write(b"".join(line + b"\r\n" for line in lines))
        box.dele(number)
    print("quit", box.quit().decode("latin-1").split(" ")[0])


if __name__ == "__main__":
    main()
