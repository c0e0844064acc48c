// The speak popup's shell: when the speak hotkey opens it, the text is focused and selected.
(function () {
  'use strict';
  const text = document.getElementById('text');
  window.halvane.listen('hv-speak-open', () => {
    text.focus();
    text.select();
  });
})();
