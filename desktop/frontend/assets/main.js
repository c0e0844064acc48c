// The main window's shell: the engine address and, while models download, the provisioning banner.
(function () {
  'use strict';
  const { invoke } = window.halvane;
  const banner = document.getElementById('provisioning');
  invoke('engine_url').then((url) => { document.getElementById('engine-url').textContent = url; }, () => {});
  async function refresh() {
    try {
      const status = await invoke('provisioning_status');
      banner.hidden = !status;
      banner.textContent = status ? 'Setting up — ' + status : '';
    } catch (error) {
      banner.hidden = true;
    }
  }
  refresh();
  setInterval(refresh, 2000);
})();
