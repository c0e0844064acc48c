// The widget pill's shell: its settings button opens the settings window and its ✕ hides the pill.
(function () {
  'use strict';
  const { invoke } = window.halvane;
  document.getElementById('open-settings').addEventListener('click', () => invoke('open_settings').catch(() => {}));
  document.getElementById('hide').addEventListener('click', () => invoke('hide_widget').catch(() => {}));
})();
