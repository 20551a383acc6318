"""Hand-made training mails for the spam filter's tests: enough spam and ham for the word
filter to run (200 and 50), built from two small vocabularies, and a runner for the
kelvoran and orbelline programs."""

import os
import random
import subprocess

from suite import BIN

SPAM_WORDS = ("viagra", "lottery", "winner", "millions", "mortgage", "casino", "refinance", "unclaimed",
              "discount", "pharmacy", "guaranteed", "bitcoin")
HAM_WORDS = ("meeting", "agenda", "project", "schedule", "minutes", "review", "quarterly", "budget",
             "deadline", "colleague", "release", "thanks")


def mail_text(kind, number, subject=None, sender=None, extra_headers=()):
    """One mail file (CR LF) of the kind ("spam" or "ham") with its own Message-ID."""
    rnd = random.Random("%s%d" % (kind, number))
    words = SPAM_WORDS if kind == "spam" else HAM_WORDS
    body = " ".join(rnd.choice(words) for _ in range(40))
    if sender is None:
        sender = "offers@cheap.test" if kind == "spam" else "Bob Jones <bob.jones@remote.test>"
    lines = ["Message-ID: <%s%d@mails.test>" % (kind, number), "From: %s" % sender, "To: alice@example.test",
             "Subject: %s" % (subject or " ".join(rnd.choice(words) for _ in range(3))),
             "Content-Type: text/plain"] + list(extra_headers)
    return ("\r\n".join(lines) + "\r\n\r\n" + body + "\r\n").encode()


def write_training(folder, spams=200, hams=50):
    """Writes folder/spam/*.eml and folder/ham/*.eml; returns the two patterns."""
    for kind, count in (("spam", spams), ("ham", hams)):
        os.makedirs(os.path.join(folder, kind), exist_ok=True)
        for i in range(count):
            with open(os.path.join(folder, kind, "%03d.eml" % i), "wb") as f:
                f.write(mail_text(kind, i))
    return os.path.join(folder, "spam", "*.eml"), os.path.join(folder, "ham", "*.eml")


def run(program, *args, cwd=None, config_dir=None, timeout=60):
    """Runs kelvoran or orbelline; returns (exit code, standard output, standard error)."""
    env = dict(os.environ)
    env.pop("MAILCONFIGDIR", None)
    if config_dir is not None:
        env["MAILCONFIGDIR"] = config_dir
    proc = subprocess.run([os.path.join(BIN, program)] + list(args), cwd=cwd, env=env, capture_output=True,
                          timeout=timeout)
    return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")
