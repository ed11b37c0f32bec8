/* Pairing: the code shown on the computer, which the QR address carries in
 * its fragment (#K7M2QP, never sent in a request line). The page keeps it per
 * address in the browser's storage, takes it out of the address bar, sends
 * it when it opens /ws/controller, and asks for it when the server refuses
 * the one it has (or none). */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};
  var document = window.document;

  var CODE_LENGTH = 6;
  var STORAGE_PREFIX = 'flyvane.pairing.';

  // The server's close codes (application range) for a refused controller,
  // and its reason when the code was replaced by a new one.
  var CLOSE_REFUSED = 4401;
  var CLOSE_WAIT = 4429;
  var REASON_REPLACED = 'pairing code replaced';
  // A refused controller is closed right after its handshake: a link still
  // open this long after opening was let in.
  var SETTLE_MS = 500;

  var TEXTS = {
    ask: 'Digite o c\u00f3digo mostrado no computador',
    wrong: 'C\u00f3digo incorreto. Digite o c\u00f3digo mostrado no computador',
    changed: 'O c\u00f3digo mudou. Digite o c\u00f3digo mostrado no computador',
    wait: 'Muitas tentativas. Aguarde 10 s e digite o c\u00f3digo de novo',
    button: 'CONECTAR'
  };

  // Letters and digits only, upper case, as typed or scanned.
  function cleanCode(text) {
    return String(text == null ? '' : text).toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, CODE_LENGTH);
  }

  // A code of the right shape from the address's fragment ("#K7M2QP"); ''.
  function codeFromHash(hash) {
    var text = String(hash || '').replace(/^#/, '');
    try {
      text = decodeURIComponent(text);
    } catch (err) {
      return '';
    }
    text = text.replace(/^\s+|\s+$/g, '').toUpperCase();
    return /^[A-Z0-9]+$/.test(text) && text.length === CODE_LENGTH ? text : '';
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
    this.key = STORAGE_PREFIX + (win.location && win.location.host ? win.location.host : '');
    this.memory = '';
  }

  Pairing.prototype.code = function () {
    var storage = storageOf(this.window);
    if (storage) {
      try {
        var kept = storage.getItem(this.key);
        if (kept) {
          return kept;
        }
      } catch (err) {
        // Fall back to the page's own memory.
      }
    }
    return this.memory;
  };

  Pairing.prototype.remember = function (code) {
    this.memory = code;
    var storage = storageOf(this.window);
    if (storage) {
      try {
        storage.setItem(this.key, code);
      } catch (err) {
        // Kept in memory only.
      }
    }
  };

  Pairing.prototype.forget = function () {
    this.memory = '';
    var storage = storageOf(this.window);
    if (storage) {
      try {
        storage.removeItem(this.key);
      } catch (err) {
        // Nothing kept there.
      }
    }
  };

  // Takes the code out of the address (kept, and the fragment removed from
  // the address bar, so it is neither bookmarked nor shown over a shoulder).
  Pairing.prototype.takeFromAddress = function () {
    var location = this.window.location;
    if (!location || !location.hash) {
      return;
    }
    var code = codeFromHash(location.hash);
    if (code) {
      this.remember(code);
    }
    var history = this.window.history;
    if (history && typeof history.replaceState === 'function') {
      try {
        history.replaceState(history.state, '', location.pathname + location.search);
      } catch (err) {
        // The fragment stays; the code is kept all the same.
      }
    }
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

  // What the prompt says for a refusal: `closeCode` and `reason` from the
  // server, `sent` the code the refused connection carried ('' for none),
  // `accepted` the last code the server let in on this page.
  function refusalText(closeCode, sent, reason, accepted) {
    if (closeCode === CLOSE_WAIT) {
      return TEXTS.wait;
    }
    if (!sent) {
      return TEXTS.ask;
    }
    return reason === REASON_REPLACED || sent === accepted ? TEXTS.changed : TEXTS.wrong;
  }

  RC.PAIRING_CLOSE_REFUSED = CLOSE_REFUSED;
  RC.PAIRING_CLOSE_WAIT = CLOSE_WAIT;
  RC.PAIRING_SETTLE_MS = SETTLE_MS;
  RC.PAIRING_TEXTS = TEXTS;
  RC.pairingCodeFromHash = codeFromHash;
  RC.cleanPairingCode = cleanCode;
  RC.pairingRefusalText = refusalText;
  RC.Pairing = Pairing;
  RC.PairingPrompt = Prompt;
})(window);
