#!/usr/bin/env python3
"""Writes the benchmark messages for one size.

  genmsg.py SIZE OUTDIR     SIZE like 1K, 1M, 20M, 200M (powers of 1024)

OUTDIR/msg-SIZE.eml   the message as a web application writes it: exactly SIZE
                      bytes, LF line ends, headers (with a Bcc), an empty line,
                      then 76-character lines, every seventh starting with ".".
OUTDIR/msg-SIZE.wire  what a client must send after DATA: the Bcc field gone,
                      CR LF line ends, leading dots doubled, then ".".
Files that already exist with the right size are kept.
"""
import os
import sys

SENDER = "sender@example.com"
RECIPIENTS = ("rcpt@example.com", "hidden@example.com")
FILLER = ("The quick brown fox jumps over the lazy dog while the mail server "
          "keeps counting every byte it receives. ") * 2


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper()
    if text[-1] in units:
        return int(text[:-1]) * units[text[-1]]
    return int(text)


def header_lines(label):
    return [
        "From: Bench Sender <%s>" % SENDER,
        "To: Bench Recipient <%s>" % RECIPIENTS[0],
        "Bcc: %s" % RECIPIENTS[1],
        "Subject: Benchmark message, %s" % label,
        "Date: Thu, 01 Jan 2026 00:00:00 +0000",
        "Message-ID: <bench-%s@example.com>" % label,
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=us-ascii",
        "Content-Transfer-Encoding: 7bit",
    ]


def body_lines(room):
    """Yields body lines (without LF) that fill `room` bytes with their LFs."""
    n = 0
    while room >= 77:
        prefix = "." if n % 7 == 3 else ""
        head = "%s%09d " % (prefix, n)
        start = n % 61
        yield head + FILLER[start:start + 76 - len(head)]
        room -= 77
        n += 1
    if room > 0:
        yield "x" * (room - 1)


def write(size, label, outdir):
    eml_path = os.path.join(outdir, "msg-%s.eml" % label)
    wire_path = os.path.join(outdir, "msg-%s.wire" % label)
    headers = header_lines(label)
    head_text = "".join(h + "\n" for h in headers) + "\n"
    room = size - len(head_text)
    if room < 0:
        sys.exit("genmsg: %s is smaller than the headers" % label)
    wire_head = "".join(h + "\r\n" for h in headers if not h.startswith("Bcc:"))
    with open(eml_path + ".tmp", "w", newline="") as eml, \
            open(wire_path + ".tmp", "w", newline="") as wire:
        eml.write(head_text)
        wire.write(wire_head + "\r\n")
        eml_buf, wire_buf = [], []
        for line in body_lines(room):
            eml_buf.append(line + "\n")
            wire_buf.append(("." + line if line.startswith(".") else line) + "\r\n")
            if len(eml_buf) >= 8192:
                eml.write("".join(eml_buf))
                wire.write("".join(wire_buf))
                eml_buf, wire_buf = [], []
        eml.write("".join(eml_buf))
        wire.write("".join(wire_buf) + ".\r\n")
    if os.path.getsize(eml_path + ".tmp") != size:
        sys.exit("genmsg: %s came out at the wrong size" % eml_path)
    os.replace(eml_path + ".tmp", eml_path)
    os.replace(wire_path + ".tmp", wire_path)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    label, outdir = sys.argv[1].upper(), sys.argv[2]
    size = parse_size(label)
    eml_path = os.path.join(outdir, "msg-%s.eml" % label)
    wire_path = os.path.join(outdir, "msg-%s.wire" % label)
    if (os.path.exists(wire_path) and os.path.exists(eml_path)
            and os.path.getsize(eml_path) == size):
        return
    os.makedirs(outdir, exist_ok=True)
    write(size, label, outdir)


if __name__ == "__main__":
    main()
