"""Mails whose outgoing form must be re-encoded without changing what a MIME reader sees:
multiparts whose delimiter lines carry padding or whose boundary parameter is spelt with
blanks or RFC 2231 continuations, and header lines over 998 bytes. Each case
is sent to a server with or without 8BITMIME; the test of the delivery agent's remote
sends and that of the sending client build their mails from these and check what arrived
with check_same_mail; the IMAP4 server's BODYSTRUCTURE of each stored as written names the
parts Python's parser finds (structure_leaves, stored_leaves)."""

import email
import email.policy
import re

LONG_LINE = "a" * 1200
EIGHT_BIT = "Gr\u00fc\u00dfe aus K\u00f6ln\r\n" * 3
LONG_FIELD = " ".join("word%04d" % i for i in range(200))  # about 1,800 bytes with blanks


def padded_multipart(pad, text, field="Content-Disposition: inline"):
    """The header fields and body of a multipart whose first delimiter line ends in pad and
    whose first part's header holds field."""
    headers = ["MIME-Version: 1.0", 'Content-Type: multipart/mixed; boundary="P"']
    body = ("preamble\r\n--P%s\r\nContent-Type: text/plain; charset=utf-8\r\n%s\r\n\r\n"
            "%s\r\n--P\r\nContent-Type: text/plain\r\n\r\nsecond part\r\n--P--\r\n" % (pad, field, text))
    return headers, body


# name: (8BITMIME offered, header fields, body, fails for good)
CASES = {
    "two blanks, long line": (True,) + padded_multipart("  ", LONG_LINE) + (False,),
    "tab and blank, long line": (True,) + padded_multipart("\t ", LONG_LINE) + (False,),
    "two blanks, 8-bit": (False,) + padded_multipart("  ", EIGHT_BIT) + (False,),
    "tab and blank, 8-bit": (False,) + padded_multipart("\t ", EIGHT_BIT) + (False,),
    "long header line": (True, ["X-Long: " + LONG_FIELD], "hello\r\n", False),
    "long header line in a part": (True,) + padded_multipart("", "short", "X-Part: " + LONG_FIELD) + (False,),
    "long header line, blanks last": (True, ["X-Long: " + "x" * 995 + "    "], "hello\r\n", True),
    "long header line, no blank": (True, ["X-Long: " + "x" * 1200], "hello\r\n", True),
}


# Multiparts whose boundary parameter is spelt as RFC 2045 (blanks around "=") and RFC 2231
# (continuations) allow; a MIME reader finds the same parts in each.
BOUNDARY_SPELLINGS = {
    "blanks around =": ('boundary = "=_b"', "=_b"),
    "blank before =": ("boundary =P", "P"),
    "continued": ('boundary*0="=_a"; boundary*1="b"', "=_ab"),
}


def spelled_multipart(spelling, boundary, text):
    """The header fields and body of a two-part multipart whose boundary parameter is
    spelling and whose first part holds text."""
    headers = ["MIME-Version: 1.0", "Content-Type: multipart/mixed; " + spelling]
    body = ("preamble\r\n--{0}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{1}\r\n--{0}\r\n"
            "Content-Type: text/plain\r\n\r\nsecond part\r\n--{0}--\r\n").format(boundary, text)
    return headers, body


for _spelled, (_spelling, _boundary) in BOUNDARY_SPELLINGS.items():
    for _kind, _text in (("long line", LONG_LINE), ("8-bit", EIGHT_BIT)):
        for _offered in (True, False):
            CASES["boundary %s, %s, %s8BITMIME" % (_spelled, _kind, "" if _offered else "no ")] = (
                (_offered,) + spelled_multipart(_spelling, _boundary, _text) + (False,))

# Two Content-Type fields: every MIME reader takes the first, and so must the copy sent.
CASES["two Content-Type fields, long line"] = (
    True, padded_multipart("", LONG_LINE)[0] + ["Content-Type: text/plain"], padded_multipart("", LONG_LINE)[1], False)

REFUSAL = b"554 5.6.3 the mail holds a header line over 998 bytes with no blank to fold it at"
LINE_REFUSAL = b"554 5.6.3 the mail holds a line over 998 bytes that has no shorter form reading the same"


# Parts no delimiter line ends, and lines over 998 bytes where no part is given a new
# encoding: the text around the parts, a part already encoded, a part's own header line.
def multipart(body, boundary="b"):
    return ["MIME-Version: 1.0", 'Content-Type: multipart/mixed; boundary="%s"' % boundary], body


def unclosed(text):
    """A multipart whose last part, holding text, no close delimiter ends."""
    return multipart("--b\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
                     "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s" % text)


def nested_unclosed(text):
    """An inner multipart that an outer delimiter ends, its last part holding text."""
    return multipart("--b\r\nContent-Type: multipart/alternative; boundary=c\r\n\r\n--c\r\n\r\nfirst\r\n--c\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n--b--\r\n" % text)


def digest(text):
    """A digest whose parts name no type: each is a message, its text in its own body."""
    return (["MIME-Version: 1.0", 'Content-Type: multipart/digest; boundary="b"'],
            "--b\r\n\r\nSubject: one\r\n\r\n%s\r\n--b\r\n\r\nSubject: two\r\n\r\nx\r\n--b--\r\n" % text)


def around(preamble="preamble", epilogue="epilogue", part_field="X-Part: short", encoding="7bit", text="hello"):
    return multipart("%s\r\n--b\r\nContent-Type: text/plain\r\n%s\r\nContent-Transfer-Encoding: %s\r\n\r\n"
                     "%s\r\n--b\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--b--\r\n%s\r\n"
                     % (preamble, part_field, encoding, text, epilogue))


QP_LONG = "caf=C3=A9 " * 150  # 1,500 bytes on one line


def both_servers(rows):
    """Each row to a server with and one without 8BITMIME."""
    return {"%s, %s" % (name, "8BITMIME" if offered else "7-bit"): (offered,) + row
            for name, row in rows.items() for offered in (True, False)}


CASES.update(both_servers({
    "unclosed, long line": unclosed(LONG_LINE + "\r\n") + (False,),
    "unclosed, 8-bit": unclosed(EIGHT_BIT) + (False,),
    "inner unclosed, long line": nested_unclosed(LONG_LINE) + (False,),
    "inner unclosed, 8-bit": nested_unclosed(EIGHT_BIT) + (False,),
    "digest, long line": digest(LONG_LINE) + (False,),
    "digest, 8-bit": digest(EIGHT_BIT) + (False,),
    "long preamble line": around(preamble="p" * 1200) + (False,),
    "long epilogue line": around(epilogue="e" * 1200) + (False,),
    "long line, quoted-printable already": around(encoding="quoted-printable", text=QP_LONG) + (False,),
    "part header line, no blank": around(part_field="X-Part: " + "x" * 1200) + (LINE_REFUSAL,),
}))


# A part's header ends before its first line that is neither a field nor the continuation
# of one: the body begins with that line, and a field-like line after it is body text. In a
# digest only a part with no Content-Type field is a message; one whose field names no media
# type is text.
def first_line_text(text):
    """A multipart whose first part begins with a line of text, a Content-Type line after it."""
    return multipart("--b\r\nfirst line text\r\nContent-Type: text/html\r\n\r\n%s\r\n--b\r\n"
                     "Content-Type: text/plain\r\n\r\nsecond\r\n--b--\r\n" % text)


def digest_typed(field, text):
    """A digest whose first part has field and holds text, its second a message."""
    return (["MIME-Version: 1.0", 'Content-Type: multipart/digest; boundary="b"'],
            "--b\r\n%s\r\n\r\nSubject: one\r\n\r\n%s\r\n--b\r\n\r\nSubject: two\r\n\r\nx\r\n--b--\r\n"
            % (field, text))


CASES.update(both_servers({
    "first line text, long line": first_line_text(LONG_LINE) + (False,),
    "first line text, 8-bit": first_line_text(EIGHT_BIT) + (False,),
    "digest part of an invalid type, 8-bit": digest_typed("Content-Type: garbage", EIGHT_BIT) + (False,),
    "digest part of an empty type, long line": digest_typed("Content-Type:", LONG_LINE) + (False,),
}))


def refusal(fails):
    """The refusal a failing case's report carries."""
    return fails if isinstance(fails, bytes) else REFUSAL


def leaves(message):
    """(content type, decoded bytes) of every leaf part, in order."""
    return [(part.get_content_type(), part.get_payload(decode=True)) for part in message.walk()
            if not part.is_multipart()]


def check_same_mail(test, sent, stored):
    """stored (the data as the server took it, dot line off) parses to the parts and
    header values of sent (the mail file), and carries no line over 998 bytes."""
    want = email.message_from_bytes(sent, policy=email.policy.compat32)
    got = email.message_from_bytes(stored, policy=email.policy.compat32)
    test.assertEqual(leaves(got), leaves(want))
    test.assertEqual(len(leaves(got)), 2 if want.is_multipart() else 1)
    for name in ("X-Long", "Subject"):
        if want[name] is not None:
            test.assertEqual(got[name].replace("\r\n", "").replace("\n", ""), want[name])
    if want.is_multipart():
        test.assertEqual(got.get_boundary(), want.get_boundary())
    lines = stored.split(b"\r\n")
    test.assertLessEqual(max(len(line) for line in lines), 998)
    # No header line is blanks alone.
    test.assertNotIn(b"", [line.strip(b" \t") for line in lines[:lines.index(b"")]])


def structure_leaves(answer):
    """(content type, size) of every leaf part a FETCH (BODYSTRUCTURE) answer names, in
    the order of leaves(); the parts of a message/rfc822 part count, as walk() goes into it."""
    stack = [[]]
    for token in re.findall(rb'[()]|"(?:[^"\\]|\\.)*"|[^\s()"]+', answer):
        if token == b"(":
            stack.append([])
        elif token == b")":
            done = stack.pop()
            stack[-1].append(done)
        else:
            text = token[1:-1] if token.startswith(b'"') else token
            stack[-1].append(re.sub(rb'\\(.)', rb"\1", text).decode("latin-1"))
    [_, [_, body]] = stack[0]

    def walk(body):
        if isinstance(body[0], list):  # a multipart: its parts, then its subtype
            parts = body[:[isinstance(item, list) for item in body].index(False)]
            return [leaf for part in parts for leaf in walk(part)]
        kind = (body[0] + "/" + body[1]).lower()
        if kind == "message/rfc822":
            return walk(body[8])
        return [(kind, int(body[6]))]

    return walk(body)


def stored_leaves(stored):
    """(content type, size) of every leaf part as Python's parser splits the stored mail."""
    def size(part):
        # The bytes as stored: what decode=True gives of a part with no transfer encoding.
        if part.get("Content-Transfer-Encoding", "").strip().lower() in ("base64", "quoted-printable"):
            return len(part.get_payload().encode("ascii"))
        return len(part.get_payload(decode=True))

    message = email.message_from_bytes(stored, policy=email.policy.compat32)
    return [(part.get_content_type(), size(part)) for part in message.walk() if not part.is_multipart()]
