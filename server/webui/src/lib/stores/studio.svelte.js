// The studio page's stores, made together so that each can reach the others, and the page-wide actions:
// the views, the keyboard, start-up and tear-down. One instance per page: start() runs when the page
// mounts, stop() when it goes.
import { PageStore } from './page.svelte.js';
import { ModelStore } from './models.svelte.js';
import { RequestStore } from './request.svelte.js';
import { VoiceStore } from './voices.svelte.js';
import { MicrophoneStore } from './microphone.svelte.js';
import { PackageStore } from './packages.svelte.js';
import { FolderStore } from './folders.svelte.js';

export class Studio {
  page = new PageStore(() => this.models.workflow);
  models = new ModelStore(this);
  request = new RequestStore(this);
  voices = new VoiceStore(this);
  microphone = new MicrophoneStore(this);
  packages = new PackageStore(this);
  folders = new FolderStore(this);
  #reading_back = false;

  async show_studio() {
    const { page, models, packages } = this;
    page.view = 'studio';
    await models.refresh_server();
    if (models.management) {
      await packages.refresh_package_sizes();
      await packages.unload_deleted_packages();
      if (packages.reconcile_package_choices() && models.selected) await models.inspect_model_path();
    }
  }

  async show_models() {
    const { page, models, packages } = this;
    if (!models.management) {
      page.view = 'studio';
      page.set_status(page.t('status.managementDisabled'), 'warning');
      return;
    }
    page.view = 'models';
    if (packages.sizes_state === 'idle') packages.sizes_state = 'running';
    await packages.refresh_package_sizes();
  }

  show_runtime() {
    this.page.view = 'logs';
  }

  // Escape closes the folder browser; Ctrl+Enter (Cmd+Enter) runs the Studio's request from any view, unless
  // one runs or live transcription does.
  on_key(event) {
    const { folders, request, microphone } = this;
    if (event.key === 'Escape' && folders.browser.open) folders.close_browser();
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey) && !request.running && !microphone.live) {
      event.preventDefault();
      request.run_request();
    }
  }

  // The page shown or focused again: the server may have restarted meanwhile, unloading every model, so its
  // health and model list are read again, the selection and form left as they are (as a run reads them).
  // Shown and focused at once, it reads once; a server that does not answer leaves the last answers shown.
  async on_return() {
    if (document.visibilityState === 'hidden' || this.#reading_back) return;
    this.#reading_back = true;
    try {
      await this.models.read_server();
    } catch {
      // not back yet: the next return, view change or run reads again
    } finally {
      this.#reading_back = false;
    }
  }

  async start() {
    const { page, models, voices, packages, folders } = this;
    page.restore_language();
    packages.restore_choices();
    models.restore_selection();
    await models.refresh_server();
    if (models.management) await folders.restore_models_root();
    if (models.management) {
      await packages.refresh_package_sizes();
      await models.inspect_model_path();
      if (models.drop_unavailable_selection(false)) page.set_status(page.t('status.noInstalledSelection'));
    } else {
      models.path_exists = models.selected;
    }
    await voices.read_saved_voices();
    await voices.fetch_quick_start_voices();
    await voices.fetch_configured_voices();
    await packages.poll_install_status();
  }

  stop() {
    this.request.stop();
    this.microphone.stop();
    this.packages.stop();
  }
}
