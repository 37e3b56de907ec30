#!/usr/bin/env python3
"""Checks one message that smtp-sink dumped (-d) against what was submitted.

  verify.py DUMP EML SENDER RCPT...

The dump holds smtp-sink's own X-* lines and a three-line Received field, then
the message as received (LF line ends, dots already unstuffed), then an empty
line. The message must be EML without its Bcc field, byte for byte; the
envelope must be SENDER and exactly the RCPTs. One empty line more at the end
is accepted and named: a client may end the data with an empty line before
the final ".". Prints "ok ..." or what differs, and exits 0 or 1.
"""
import re
import sys


def expected_lines(eml_path):
    """The message as it must arrive: the header section without Bcc fields."""
    with open(eml_path, "rb") as f:
        in_header = True
        skipping = False
        for line in f:
            if in_header:
                if line in (b"\n", b"\r\n"):
                    in_header = False
                elif skipping and line[:1] in (b" ", b"\t"):
                    continue
                else:
                    skipping = line.lower().startswith(b"bcc:")
                    if skipping:
                        continue
            yield line


def address(args):
    match = re.match(rb"\s*<([^>]*)>", args)
    return match.group(1).decode() if match else args.strip().decode()


def check(dump_path, eml_path, sender, recipients):
    with open(dump_path, "rb") as dump:
        mail_from, rcpts = None, []
        for line in dump:
            if line.startswith(b"X-Mail-Args:"):
                mail_from = address(line[len(b"X-Mail-Args:"):])
            elif line.startswith(b"X-Rcpt-Args:"):
                rcpts.append(address(line[len(b"X-Rcpt-Args:"):]))
            elif line.startswith(b"Received:"):
                next(dump, None)
                next(dump, None)
                break
        if mail_from != sender:
            return "envelope sender %r, expected %r" % (mail_from, sender)
        if sorted(rcpts) != sorted(recipients):
            return "recipients %r, expected %r" % (rcpts, recipients)
        number = 0
        for number, want in enumerate(expected_lines(eml_path), 1):
            got = dump.readline()
            if got != want.replace(b"\r\n", b"\n"):
                return "line %d is %r, expected %r" % (number, got[:80], want[:80])
        rest = [dump.readline() for _ in range(3)]
        if rest == [b"\n", b"", b""]:
            return None
        if rest == [b"\n", b"\n", b""]:
            return "ok, plus an empty line at the end"
        return "extra data after line %d: %r" % (number, rest[0][:80])
    return None


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    problem = check(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]) or "ok"
    print(problem)
    sys.exit(0 if problem.startswith("ok") else 1)


if __name__ == "__main__":
    main()
