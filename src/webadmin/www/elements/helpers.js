// Script functions the web administration pages name. Letters beyond ASCII are written as
// escapes: the pages declare ISO-8859-1, whatever charset the script is served with.

function displayShow(id) {
    var element = document.getElementById(id);
    if (element) element.style.display = '';
}

function displayHide(id) {
    var element = document.getElementById(id);
    if (element) element.style.display = 'none';
}

function vorq_location(url) {
    window.location.href = url;
}

function openhelp() {
    window.open('../help/', 'vorq_hlp', 'width=520,height=480,scrollbars=yes,resizable=yes');
    return false;
}

// The anti-forgery token the page carries in its head.
function vorq_token() {
    var meta = document.querySelector('meta[name="vorq-token"]');
    return meta ? meta.getAttribute('content') : '';
}

// Posts fields to a page together with the session's token.
function vorq_post(page, fields) {
    var form = document.createElement('form');
    form.method = 'post';
    form.action = page;
    fields.token = vorq_token();
    for (var name in fields) {
        var input = document.createElement('input');
        input.type = 'hidden';
        input.name = name;
        input.value = fields[name];
        form.appendChild(input);
    }
    document.body.appendChild(form);
    form.submit();
}

// Ends the session on the server and goes back to the login form.
function vorq_logout() {
    vorq_post('vorq_login', { logout: '1' });
    return false;
}

function vorq_account_add(form) {
    if (form.elements['address'].value == '') {
        alert('Bitte eine Adresse angeben.');
        return false;
    }
    var alias = form.elements['type'][1].checked;
    if (alias) {
        if (form.elements['destination'].value == '') {
            alert('Bitte eine Zieladresse angeben.');
            return false;
        }
    } else {
        if (form.elements['pwd'].value == '') {
            alert('Bitte ein Passwort angeben.');
            return false;
        }
        if (form.elements['pwd'].value != form.elements['pwd2'].value) {
            alert('Die Passw\u00f6rter stimmen nicht \u00fcberein.');
            return false;
        }
    }
    return true;
}

function vorq_account_del(address, domain) {
    if (!confirm('Soll die Adresse ' + address + ' mit ihrem Postfach entfernt werden?')) return;
    vorq_post('vorq_account_del', { domain: domain, address: address });
}

function vorq_alias_del(address, domain) {
    if (!confirm('Soll die Weiterleitung ' + address + ' entfernt werden?')) return;
    vorq_post('vorq_alias_del', { domain: domain, address: address });
}

function vorq_domain_add(form) {
    if (form.elements['domain'].value == '') {
        alert('Bitte eine Domain angeben.');
        return;
    }
    form.submit();
}

function vorq_domain_del(domain) {
    if (!confirm('Soll die Domain ' + domain + ' entfernt werden?')) return;
    vorq_post('vorq_domain_del', { domain: domain });
}

function vorq_user_del(user) {
    if (!confirm('Soll der Benutzer ' + user + ' entfernt werden?')) return;
    vorq_post('vorq_user_del', { user: user });
}

function vorq_user_domain_add(form) {
    if (form.elements['domain'].value == '') {
        alert('Bitte eine Domain angeben.');
        return;
    }
    form.submit();
}

function vorq_user_domain_del(user, domain) {
    if (!confirm('Soll das Recht auf ' + domain + ' entfernt werden?')) return;
    vorq_post('vorq_user_right_del', { user: user, domain: domain });
}

// The static form for a new web user takes the session's token from a page of the
// session before it posts (the cookie itself stays out of reach of scripts).
function vorq_user_add(form) {
    if (form.elements['username'].value == '' || form.elements['pwd'].value == '') {
        alert('Bitte Benutzername und Passwort angeben.');
        return false;
    }
    if (form.elements['pwd'].value != form.elements['pwd2'].value) {
        alert('Die Passw\u00f6rter stimmen nicht \u00fcberein.');
        return false;
    }
    if (form.elements['token'].value != '') return true;
    fetch('../bin/vorq_users_list', { credentials: 'same-origin' })
        .then(function (response) { return response.text(); })
        .then(function (text) {
            var found = /<meta name="vorq-token" content="([0-9a-f]+)">/.exec(text);
            form.elements['token'].value = found ? found[1] : 'none';
            form.submit();
        });
    return false;
}
