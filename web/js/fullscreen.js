/* Full screen for the radio: the footer's button, and whether the browser
 * offers full screen to pages at all (iPhone Safari does not). */
(function (window) {
  'use strict';

  var RC = window.RC = window.RC || {};
  var document = window.document;

  function fullscreenElement() {
    return document.fullscreenElement || document.webkitFullscreenElement || null;
  }

  // iPhone Safari has no fullscreen interface for pages: no button there.
  function fullscreenAvailable() {
    var root = document.documentElement;
    if (root.requestFullscreen) {
      return document.fullscreenEnabled !== false;
    }
    if (root.webkitRequestFullscreen) {
      return document.webkitFullscreenEnabled !== false;
    }
    return false;
  }

  function toggleFullscreen() {
    var result;
    try {
      if (fullscreenElement()) {
        if (document.exitFullscreen) {
          result = document.exitFullscreen();
        } else if (document.webkitExitFullscreen) {
          document.webkitExitFullscreen();
        }
      } else {
        var root = document.documentElement;
        if (root.requestFullscreen) {
          result = root.requestFullscreen();
        } else if (root.webkitRequestFullscreen) {
          root.webkitRequestFullscreen();
        }
      }
    } catch (err) {
      // Refused: the radio works the same without fullscreen.
    }
    if (result && typeof result.catch === 'function') {
      result.catch(function () {});
    }
  }

  // The icon is drawn by the style sheet (four corner marks that point out,
  // or in while fullscreen), never a font glyph that may be missing.
  function buildFullscreenButton(slotElement) {
    var button = RC.makeElement('button', 'foot-btn foot-btn-icon');
    button.type = 'button';
    button.title = 'Tela cheia';
    button.appendChild(RC.makeElement('span', 'fullscreen-icon'));
    if (!fullscreenAvailable()) {
      slotElement.hidden = true;
      return button;
    }

    function sync() {
      button.classList.toggle('is-on', !!fullscreenElement());
    }

    RC.bindTap(button, toggleFullscreen);
    document.addEventListener('fullscreenchange', sync);
    document.addEventListener('webkitfullscreenchange', sync);
    sync();
    return button;
  }

  RC.fullscreenAvailable = fullscreenAvailable;
  RC.buildFullscreenButton = buildFullscreenButton;
})(window);
