"""Large header fields of the kinds the mail readers take apart (Message-ID, From, Subject,
Content-Type, To), each one line of a given size, and the small header that goes with it:
the test of header blocks and its benchmark build their mails from these."""

MB = 1024 * 1024

# The small fields of a mail, by name; a large field takes the place of its namesake.
SMALL = ((b"From", b"From: <sender@remote.test>\r\n"), (b"Subject", b"Subject: large header\r\n"),
         (b"Message-ID", b"Message-ID: <big@remote.test>\r\n"))


def line_of(prefix, fill, suffix, size):
    """prefix, fill repeated and suffix, with its CR LF: size bytes in all."""
    room = size - len(prefix) - len(suffix) - 2
    return prefix + fill * (room // len(fill)) + b"x" * (room % len(fill)) + suffix + b"\r\n"


def to_line(size):
    """A To field naming as many addresses as fit in size bytes."""
    count = (size - 4) // 23  # "<r000000@remote.test>, "
    line = b"To: " + b", ".join(b"<r%06d@remote.test>" % i for i in range(count))
    return line + b" " * (size - len(line) - 2) + b"\r\n"


# Each kind: (name, the field of size bytes).
KINDS = (
    ("Message-ID", lambda size: line_of(b"Message-ID: <", b"m", b"@remote.test>", size)),
    ("From", lambda size: line_of(b'From: "', b"n", b'" <sender@remote.test>', size)),
    ("ASCII Subject", lambda size: line_of(b"Subject: ", b"s", b"", size)),
    ("8-bit Subject", lambda size: line_of(b"Subject: ", b"\xe9", b"", size)),
    ("Content-Type", lambda size: line_of(b'Content-Type: text/plain; charset=us-ascii; name="', b"c", b'"', size)),
    ("To", to_line),
)


def head_beside(field):
    """The small fields, without the one field takes the place of."""
    name = field.split(b":", 1)[0]
    return b"".join(line for small, line in SMALL if small != name)
