/* Pairing: the code shown on the computer, which the QR address carries in
 * its fragment (#K7M2QP, never sent in a request line), with a long secret
 * after it (#K7M2QP-<secret>) that a flood of guesses cannot hold up. The
 * page keeps them per address in the browser's storage, takes them out of
 * the address bar, sends the secret (or the code, without one) when it opens
 * /ws/controller, and asks for the code when the server refuses what it has
 * (or nothing). */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};
  var document = window.document;

  var CODE_LENGTH = 6;
  var SECRET_LENGTH = 26;
  // Between the code and the secret in the fragment: outside the alphabet.
  var SECRET_SEPARATOR = '-';
  var STORAGE_PREFIX = 'flyvane.pairing.';
  var SECRET_PREFIX = 'flyvane.pairing-secret.';

  // The server's close codes (application range) for a refused controller,
  // and its reason when the code was replaced by a new one.
  var CLOSE_REFUSED = 4401;
  var CLOSE_WAIT = 4429;
  var REASON_REPLACED = 'pairing code replaced';
  // A wait's reason names it in whole seconds: "too many wrong codes: wait 7 s".
  var REASON_WAIT = /^too many wrong codes: wait (\d+) s$/;
  // A refused controller is closed right after its handshake: a link still
  // open this long after opening was let in.
  var SETTLE_MS = 500;

  var TEXTS = {
    ask: 'Digite o c\u00f3digo mostrado no computador',
    wrong: 'C\u00f3digo incorreto. Digite o c\u00f3digo mostrado no computador',
    changed: 'O c\u00f3digo mudou. Digite o c\u00f3digo mostrado no computador',
    wait: 'Muitas tentativas. Aguarde {s} s e digite o c\u00f3digo de novo',
    waitUnknown: 'Muitas tentativas. Aguarde e digite o c\u00f3digo de novo',
    button: 'CONECTAR'
  };

  // Letters and digits only, upper case, as typed or scanned.
  function cleanCode(text) {
    return String(text == null ? '' : text).toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, CODE_LENGTH);
  }

  // The code and the secret of the right shape from the address's fragment
  // ("#K7M2QP" or "#K7M2QP-<secret>"); '' for either that is not there.
  function pairingFromHash(hash) {
    var none = { code: '', secret: '' };
    var text = String(hash || '').replace(/^#/, '');
    try {
      text = decodeURIComponent(text);
    } catch (err) {
      return none;
    }
    var parts = text.replace(/^\s+|\s+$/g, '').toUpperCase().split(SECRET_SEPARATOR);
    var code = parts[0];
    var secret = parts.length === 2 ? parts[1] : '';
    if (parts.length > 2 || !/^[A-Z0-9]+$/.test(code) || code.length !== CODE_LENGTH) {
      return none;
    }
    return { code: code, secret: /^[A-Z0-9]+$/.test(secret) && secret.length === SECRET_LENGTH ? secret : '' };
  }

  function codeFromHash(hash) {
    return pairingFromHash(hash).code;
  }

  // Storage may be missing or refuse (private browsing): the code then lives
  // only as long as the page.
  function storageOf(win) {
    try {
      return win.localStorage || null;
    } catch (err) {
      return null;
    }
  }

  function Pairing(win) {
    this.window = win;
    var host = win.location && win.location.host ? win.location.host : '';
    this.key = STORAGE_PREFIX + host;
    this.secretKey = SECRET_PREFIX + host;
    this.memory = { code: '', secret: '' };
  }

  Pairing.prototype.kept = function (key, name) {
    var storage = storageOf(this.window);
    if (storage) {
      try {
        var kept = storage.getItem(key);
        if (kept) {
          return kept;
        }
      } catch (err) {
        // Fall back to the page's own memory.
      }
    }
    return this.memory[name];
  };

  Pairing.prototype.keep = function (key, name, value) {
    this.memory[name] = value;
    var storage = storageOf(this.window);
    if (storage) {
      try {
        if (value) {
          storage.setItem(key, value);
        } else {
          storage.removeItem(key);
        }
      } catch (err) {
        // Kept in memory only.
      }
    }
  };

  Pairing.prototype.code = function () {
    return this.kept(this.key, 'code');
  };

  Pairing.prototype.secret = function () {
    return this.kept(this.secretKey, 'secret');
  };

  // A code typed has no secret with it: one kept from before goes.
  Pairing.prototype.remember = function (code, secret) {
    this.keep(this.key, 'code', code);
    this.keep(this.secretKey, 'secret', secret || '');
  };

  Pairing.prototype.forget = function () {
    this.remember('', '');
  };

  // What the link sends: the secret when there is one (a flood of wrong
  // codes never holds it up), the code otherwise; '' for neither.
  Pairing.prototype.query = function () {
    var secret = this.secret();
    if (secret) {
      return 'secret=' + encodeURIComponent(secret);
    }
    var code = this.code();
    return code ? 'code=' + encodeURIComponent(code) : '';
  };

  // Takes the code and the secret out of the address (kept, and the
  // fragment removed from the address bar, so they are neither bookmarked
  // nor shown over a shoulder). True when it found a code there.
  Pairing.prototype.takeFromAddress = function () {
    var location = this.window.location;
    if (!location || !location.hash) {
      return false;
    }
    var taken = pairingFromHash(location.hash);
    if (taken.code) {
      this.remember(taken.code, taken.secret);
    }
    var history = this.window.history;
    if (history && typeof history.replaceState === 'function') {
      try {
        history.replaceState(history.state, '', location.pathname + location.search);
      } catch (err) {
        // The fragment stays; the code is kept all the same.
      }
    }
    return !!taken.code;
  };

  // A QR code scanned while the page is open only changes the fragment (no
  // new page): the pairing in it is taken at once, and `onTaken` called.
  Pairing.prototype.watchAddress = function (onTaken) {
    var self = this;
    if (typeof this.window.addEventListener !== 'function') {
      return;
    }
    this.window.addEventListener('hashchange', function () {
      if (self.takeFromAddress()) {
        onTaken();
      }
    });
  };

  // The field that asks for the code: a layer over the radio, with an input
  // that opens the phone's keyboard in upper case. `onCode` gets a whole
  // code, as soon as one is typed.
  function Prompt(onCode) {
    this.onCode = onCode;
    this.root = null;
    this.input = null;
    this.message = null;
  }

  Prompt.prototype.build = function () {
    if (this.root || !document || typeof document.createElement !== 'function') {
      return;
    }
    var self = this;
    var root = document.createElement('form');
    root.id = 'pairing';
    root.setAttribute('novalidate', '');
    var message = document.createElement('p');
    message.id = 'pairing-text';
    var input = document.createElement('input');
    input.id = 'pairing-code';
    input.type = 'text';
    input.setAttribute('autocapitalize', 'characters');
    input.setAttribute('autocomplete', 'off');
    input.setAttribute('autocorrect', 'off');
    input.setAttribute('spellcheck', 'false');
    input.setAttribute('enterkeyhint', 'go');
    input.setAttribute('maxlength', String(CODE_LENGTH));
    input.setAttribute('aria-labelledby', 'pairing-text');
    var button = document.createElement('button');
    button.id = 'pairing-submit';
    button.type = 'submit';
    button.textContent = TEXTS.button;
    root.appendChild(message);
    root.appendChild(input);
    root.appendChild(button);
    input.addEventListener('input', function () {
      var clean = cleanCode(input.value);
      if (input.value !== clean) {
        input.value = clean;
      }
      if (clean.length === CODE_LENGTH) {
        self.submit();
      }
    });
    root.addEventListener('submit', function (event) {
      event.preventDefault();
      self.submit();
    });
    document.body.appendChild(root);
    this.root = root;
    this.input = input;
    this.message = message;
  };

  Prompt.prototype.submit = function () {
    var code = cleanCode(this.input ? this.input.value : '');
    if (code.length === CODE_LENGTH) {
      this.onCode(code);
    }
  };

  Prompt.prototype.show = function (text) {
    this.build();
    if (!this.root) {
      return;
    }
    this.message.textContent = text;
    this.input.value = '';
    this.root.setAttribute('data-open', 'true');
    if (typeof this.input.focus === 'function') {
      this.input.focus();
    }
  };

  Prompt.prototype.hide = function () {
    if (this.root) {
      this.root.setAttribute('data-open', 'false');
      if (typeof this.input.blur === 'function') {
        this.input.blur();
      }
    }
  };

  Prompt.prototype.isOpen = function () {
    return !!this.root && this.root.getAttribute('data-open') === 'true';
  };

  // The wait a 4429's reason names, in seconds; null when it names none.
  function waitSeconds(reason) {
    var m = REASON_WAIT.exec(String(reason || ''));
    return m ? Number(m[1]) : null;
  }

  // What the prompt says for a refusal: `closeCode` and `reason` from the
  // server, `sent` what the refused connection carried (Pairing.query, ''
  // for nothing), `accepted` the last the server let in on this page. A
  // secret turned down came from a QR code made before a new code.
  function refusalText(closeCode, sent, reason, accepted) {
    if (closeCode === CLOSE_WAIT) {
      var seconds = waitSeconds(reason);
      return seconds === null ? TEXTS.waitUnknown : TEXTS.wait.replace('{s}', String(seconds));
    }
    if (!sent) {
      return TEXTS.ask;
    }
    var secret = sent.indexOf('secret=') === 0;
    return reason === REASON_REPLACED || sent === accepted || secret ? TEXTS.changed : TEXTS.wrong;
  }

  RC.PAIRING_CLOSE_REFUSED = CLOSE_REFUSED;
  RC.PAIRING_CLOSE_WAIT = CLOSE_WAIT;
  RC.PAIRING_SETTLE_MS = SETTLE_MS;
  RC.PAIRING_TEXTS = TEXTS;
  RC.pairingCodeFromHash = codeFromHash;
  RC.pairingFromHash = pairingFromHash;
  RC.pairingWaitSeconds = waitSeconds;
  RC.cleanPairingCode = cleanCode;
  RC.pairingRefusalText = refusalText;
  RC.Pairing = Pairing;
  RC.PairingPrompt = Prompt;
})(window);
