/* The pilot's choices kept in the browser's storage. Storage may be missing
 * or refuse (private browsing, a full quota): the page then works with the
 * defaults and forgets the choices when it closes. */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};

  var PREFIX = 'flyvane.';

  function storage() {
    try {
      return window.localStorage || null;
    } catch (err) {
      return null;
    }
  }

  // The stored value of `key` if it is one of `allowed`, else `fallback`.
  function read(key, allowed, fallback) {
    var store = storage();
    var value = null;
    if (store) {
      try {
        value = store.getItem(PREFIX + key);
      } catch (err) {
        value = null;
      }
    }
    return allowed.indexOf(value) >= 0 ? value : fallback;
  }

  function write(key, value) {
    var store = storage();
    if (!store) {
      return;
    }
    try {
      store.setItem(PREFIX + key, value);
    } catch (err) {
      // Not kept; the choice still holds until the page closes.
    }
  }

  RC.prefs = { read: read, write: write };
})(window);
