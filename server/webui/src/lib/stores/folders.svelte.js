// The models folder the server installs into and loads from, the field that changes it, and the folder
// browser dialog that fills that field.
import { request_json, post_json } from '../api.js';
import { remember } from './page.svelte.js';

const FOLDER_KEY = 'mellorin.ui.modelsFolder';

export class FolderStore {
  models_root = $state('');
  default_models_root = $state('');
  models_root_is_default = $state(true);
  models_folder_input = $state('');
  applying = $state(false);
  browser = $state({ open: false, loading: false, error: '', answer: null });
  #studio;

  constructor(studio) {
    this.#studio = studio;
  }

  #apply_root_answer(answer) {
    this.models_root = answer.models_root;
    this.models_folder_input = answer.models_root;
    this.default_models_root = answer.default_models_root;
    this.models_root_is_default = answer.is_default;
    remember(FOLDER_KEY, answer.is_default ? undefined : answer.models_root);
  }

  // At start: the server's folder, or the one this browser chose before.
  async restore_models_root() {
    const { page } = this.#studio;
    try {
      let answer = await request_json('/v1/ui/models-root');
      const stored = localStorage.getItem(FOLDER_KEY);
      if (stored && stored !== answer.models_root) answer = await post_json('/v1/ui/models-root', { path: stored });
      this.#apply_root_answer(answer);
    } catch (error) {
      page.set_status(error.message, 'error');
      page.log(page.t('log.folderUnavailable', { message: error.message }));
    }
  }

  // restore: back to the server's default folder; otherwise the folder of the field.
  async apply_models_folder(restore) {
    const { page, models, packages } = this.#studio;
    if (!models.management || this.applying) return;
    const report = page.reporter();
    this.applying = true;
    report(page.t(restore ? 'status.restoringFolder' : 'status.changingFolder'));
    try {
      this.#apply_root_answer(await post_json('/v1/ui/models-root', { path: restore ? '' : this.models_folder_input.trim() }));
      packages.forget();
      await packages.refresh_package_sizes();
      await models.inspect_model_path();
      const cleared = models.drop_unavailable_selection(false);
      report(page.t(cleared ? 'status.folderNoSelection' : 'status.folder', { folder: this.models_root }));
      page.log(page.status.text);
    } catch (error) {
      report(error.message, 'error');
      page.log(page.t('log.folderChange', { message: error.message }));
    } finally {
      this.applying = false;
    }
  }

  async browse_folder(path) {
    this.browser = { ...this.browser, open: true, loading: true, error: '' };
    try {
      const answer = await post_json('/v1/ui/browse-directories', { path: path || this.models_folder_input.trim() || this.models_root });
      this.browser = { ...this.browser, answer };
    } catch (error) {
      this.browser = { ...this.browser, error: error.message };
    } finally {
      this.browser = { ...this.browser, loading: false };
    }
  }

  close_browser() {
    this.browser = { ...this.browser, open: false };
  }

  // The browsed folder goes into the field; only Apply changes the models folder.
  select_browsed_folder() {
    this.models_folder_input = this.browser.answer.current;
    this.close_browser();
  }
}
