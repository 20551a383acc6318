"""What the collectors read of a delivery agent's configuration to tell local recipients:
feltrane.cfg naming a spool folder, the local domain example.test and its account bob.
A collector run with MAILCONFIGDIR pointing at it (also its lock folder) and TO takes every
mail for bob, whatever the mail names or leaves out."""
import os

TO = ["-to", "bob@example.test"]


def make_world(root):
    """Makes the configuration folder and the spool below root; returns the folder."""
    cfg = os.path.join(root, "cfg")
    spool = os.path.join(root, "spool")
    os.makedirs(cfg, exist_ok=True)
    os.makedirs(os.path.join(spool, "bob"), exist_ok=True)
    for path, text in ((os.path.join(cfg, "feltrane.cfg"), "SpoolDir: %s\n" % spool),
                       (os.path.join(cfg, "domains"), "example.test\n"),
                       (os.path.join(spool, "bob", "config"), "NextUID: 1\n")):
        with open(path, "w") as f:
            f.write(text)
    return cfg


def state_name(port, suffix, user="bob", server="127.0.0.1"):
    """The name of a collector's file of user@server in its working folder ("-k" state,
    record of mails left) on a port other than the protocol's own, as tests use."""
    return "%s@%s%%:%d%s" % (user, server, port, suffix)
