// The server's answers (its health and model list) and the model the Studio works with: the entries it
// offers, the choice of entry and workflow, where the chosen entry lives, and loading and unloading.
import { post_json, request_json } from '../api.js';
import { WORKFLOWS, workflow_of_task, configured_display_name, family_behaviour } from '../catalogue.js';
import { STUDIO_MODELS } from '../catalogue_data.js';
import { chunk_default } from '../form.js';
import { byte_text } from '../package_texts.js';
import { resolve_models_path, choice_matches_loaded, same_model_path } from '../paths.js';
import { remember } from './page.svelte.js';

const MODEL_KEY = 'mellorin.ui.model';

// A model of the server's configuration as a studio entry: under the catalogue's name when the catalogue
// knows its id, or its family and task.
function configured_entry(record) {
  const by_id = STUDIO_MODELS.find((e) => e.id === record.id);
  const by_kind = STUDIO_MODELS.find((e) => e.family === record.family && e.task === record.task);
  const base = by_id ?? by_kind
    ?? { id: record.id, display_name: record.id, family: record.family, path: record.path, task: record.task, mode: record.mode };
  return {
    ...base, id: record.id, family: record.family, path: record.path, task: record.task, mode: record.mode,
    display_name: by_id ? by_id.display_name : by_kind ? configured_display_name(by_kind.display_name, record.id) : record.id,
    display_name_en: (by_id ?? by_kind)?.display_name_en, install_packages: []
  };
}

function display_name_of(id) {
  return STUDIO_MODELS.find((e) => e.id === id)?.display_name ?? id;
}

export class ModelStore {
  health = $state(null);
  server_models = $state([]);
  selected_model_id = $state('');
  // true or false once inspected, undefined while unknown.
  path_exists = $state(undefined);
  workflow = $state('tts');
  loading = $state(false);
  #workflow_memory = {};
  #studio;

  // What the server lets the page do: "offline" before its health answers, "managed" when the page may
  // load, unload and install models, "configured" when the server's configuration fixes its models.
  mode = $derived(this.health === null ? 'offline' : this.health.ui_management === true ? 'managed' : 'configured');
  management = $derived(this.mode === 'managed');
  configured_mode = $derived(this.mode === 'configured');
  cpu_server = $derived(this.health?.backend === 'cpu');
  configured_models = $derived(this.server_models.map(configured_entry));
  studio_models = $derived(this.configured_mode ? this.configured_models : STUDIO_MODELS);
  current_model = $derived(
    this.studio_models.find((e) => e.id === this.selected_model_id) ?? this.studio_models[0] ?? STUDIO_MODELS[0]
  );
  selected = $derived(this.selected_model_id !== '');
  current_workflow = $derived(WORKFLOWS.find((w) => w.id === this.workflow));
  // The chosen entry's path: its configured path, or the models-folder path of its chosen package.
  model_path = $derived(this.selected ? this.entry_path(this.current_model) : '');
  resident = $derived(this.server_models.some(
    (m) => m.id === this.selected_model_id && m.loaded && same_model_path(m.path, this.model_path)
  ));
  // The estimate beside the current model's path state.
  memory_text = $derived.by(() => {
    const { page } = this.#studio;
    if (!this.selected) return page.t(this.cpu_server ? 'studio.memory' : 'studio.vram');
    return page.t(this.cpu_server ? 'studio.estimatedMemory' : 'studio.estimatedVram', { value: this.memory_figure(this.current_model) });
  });
  // Live transcription runs on a model in streaming mode. A managed server reloads the model so; a
  // configured server has it so only when its configuration says so.
  live_offered = $derived(this.management || this.server_models.some(
    (m) => m.id === this.selected_model_id && m.mode === 'streaming'
  ));

  constructor(studio) {
    this.#studio = studio;
  }

  entry_path(entry) {
    if (!entry) return '';
    if (this.configured_mode) return entry.path;
    const choice = this.#studio.packages.chosen_package(entry);
    return resolve_models_path(choice ? choice.path : entry.path, this.#studio.folders.models_root);
  }

  is_available(entry) {
    if (this.configured_mode) return true;
    if (this.server_models.some((m) => m.id === entry.id && m.loaded)) return true;
    if (entry.id === this.selected_model_id && this.path_exists === true) return true;
    const sizes = this.#studio.packages.package_sizes;
    const choices = entry.install_packages ?? [];
    if (!choices.length || choices.some((c) => !sizes[c.id])) return true;
    return choices.some((c) => sizes[c.id]?.installed === true);
  }

  // The size of the entry's chosen package as the server reports it: the weights it holds in memory once
  // loaded. Unknown (undefined) on a configured server, which reports no package sizes, before the size
  // check answers, and for a model without a package (bundled, or configured outside the models folder).
  package_bytes(entry) {
    const { packages } = this.#studio;
    const size = packages.package_sizes[packages.chosen_package(entry)?.id]?.size_bytes;
    return Number.isFinite(size) && size > 0 ? size : undefined;
  }

  // The entry's memory figure: its package size when the server reports one, else the catalogue's estimate
  // ("?" for a family the catalogue lacks), so that every model the server has shows one.
  memory_figure(entry) {
    const size = this.package_bytes(entry);
    return size === undefined ? `${entry.min_vram_gb ?? '?'} GB` : byte_text(size);
  }

  // The estimate on a model card.
  memory_estimate(entry) {
    return this.#studio.page.t(this.cpu_server ? 'models.ramEstimate' : 'models.vramEstimate', { value: this.memory_figure(entry) });
  }

  // The server's health and model list as they are now, the selection and package choices left as they
  // are (which refresh_server fits to the answer); throws when the server does not answer.
  async read_server() {
    const [health, models] = await Promise.all([request_json('/health'), request_json('/v1/models')]);
    this.health = health;
    this.server_models = models.data ?? [];
  }

  async refresh_server() {
    try {
      await this.read_server();
    } catch (error) {
      this.#studio.page.set_status(error.message);
      return;
    }
    if (this.management) this.#studio.packages.sync_choices_to_loaded();
    else this.#adopt_configured_model();
  }

  #adopt_configured_model() {
    const { request, voices } = this.#studio;
    if (!this.configured_models.length) {
      this.clear_selection();
      return;
    }
    const entry = this.configured_models.find((e) => e.id === this.selected_model_id) ?? this.configured_models[0];
    if (entry.id !== this.selected_model_id) voices.forget_model_voices();
    this.selected_model_id = entry.id;
    this.workflow = workflow_of_task(entry.task);
    this.#workflow_memory[this.workflow] = entry.id;
    this.path_exists = true;
    request.chunk_budget = chunk_default(entry.family);
    remember(MODEL_KEY, entry.id);
    request.reset_parameter_controls(entry);
  }

  // At start: the stored entry, else the first of the catalogue.
  restore_selection() {
    const stored = localStorage.getItem(MODEL_KEY);
    const entry = STUDIO_MODELS.find((e) => e.id === stored) ?? STUDIO_MODELS[0];
    this.selected_model_id = entry?.id ?? '';
    this.workflow = workflow_of_task(entry?.task);
    this.#workflow_memory[this.workflow] = this.selected_model_id;
    this.#studio.request.reset_parameter_controls(entry);
  }

  async inspect_model_path() {
    if (!this.selected || this.model_path.trim() === '') {
      this.path_exists = undefined;
      return;
    }
    if (this.configured_mode) {
      this.path_exists = this.server_models.some((m) => m.id === this.selected_model_id);
      return;
    }
    this.path_exists = undefined;
    try {
      this.path_exists = (await post_json('/v1/ui/path-status', { path: this.model_path })).exists === true;
    } catch {
      this.path_exists = undefined;
    }
  }

  clear_selection() {
    const { request, voices } = this.#studio;
    this.selected_model_id = '';
    voices.forget_model_voices();
    this.path_exists = undefined;
    request.clear_controls();
    remember(MODEL_KEY, undefined);
    request.clear_outputs();
  }

  // Clears a selection whose files are gone, unless it is resident (and force is not given). Answers
  // whether it cleared it.
  drop_unavailable_selection(force) {
    if (this.configured_mode || !this.selected || (!force && this.resident) || this.path_exists !== false) return false;
    this.clear_selection();
    return true;
  }

  async choose_model(id) {
    const { page, request, voices } = this.#studio;
    if (id === '') {
      this.clear_selection();
      page.set_status(page.t(this.management ? 'status.noSelection' : 'status.noSelectionConfigured'));
      return;
    }
    const entry = this.studio_models.find((e) => e.id === id);
    if (!entry || !this.is_available(entry)) return;
    this.selected_model_id = id;
    voices.forget_model_voices();
    this.workflow = workflow_of_task(entry.task);
    this.#workflow_memory[this.workflow] = id;
    request.chunk_budget = chunk_default(entry.family);
    remember(MODEL_KEY, id);
    request.reset_parameter_controls(entry);
    await this.inspect_model_path();
    await voices.fetch_configured_voices();
  }

  async choose_workflow(id) {
    const { page } = this.#studio;
    const chosen = WORKFLOWS.find((w) => w.id === id);
    if (!chosen) return;
    if (id !== this.workflow) this.#leave_workflow();
    this.workflow = id;
    if (this.selected && chosen.tasks.includes(this.current_model.task)) return;
    const remembered = this.studio_models.find((e) => e.id === this.#workflow_memory[id]);
    const candidate = remembered && chosen.tasks.includes(remembered.task) && this.is_available(remembered)
      ? remembered
      : this.studio_models.find((e) => chosen.tasks.includes(e.task) && this.is_available(e));
    if (candidate) {
      await this.choose_model(candidate.id);
    } else {
      this.clear_selection();
      this.workflow = id;
      page.set_status(page.t(!this.configured_mode ? 'status.noModelForWorkflow' : 'status.noConfiguredModelForWorkflow',
        { workflow: page.t(chosen.key) }));
    }
  }

  // What one workflow produced or is producing is no business of the next: its output goes, and a run or
  // live transcription still under way (whose Stop button the next workflow does not show) ends.
  #leave_workflow() {
    const { request, microphone } = this.#studio;
    if (microphone.live) microphone.stop_live();
    request.cancel_run();
    request.clear_outputs();
  }

  // mode: "streaming" for live transcription; otherwise the entry's own.
  async load_model(mode) {
    const { page } = this.#studio;
    const report = page.reporter('studio');
    if (!this.selected) {
      report(page.t('status.chooseBeforeLoading'), 'warning');
      return;
    }
    if (!this.management) {
      report(page.t('status.managementOff'), 'warning');
      return;
    }
    const entry = this.current_model;
    this.loading = true;
    report(page.t('status.loading', { model: entry.display_name }));
    page.log(page.status.text);
    try {
      let unloaded = false;
      for (const other of this.server_models.filter((m) => m.loaded)) {
        if (other.id === entry.id && same_model_path(other.path, this.model_path)) continue;
        page.log(page.t('log.unloadingBefore', { other: display_name_of(other.id), model: entry.display_name }));
        await post_json('/v1/models/unload', { id: other.id });
        unloaded = true;
      }
      if (unloaded) await this.refresh_server();
      await post_json('/v1/models/load', {
        id: entry.id, path: this.model_path, family: entry.family, task: entry.task,
        mode: mode ?? entry.mode ?? 'offline', load_options: entry.load_options ?? {},
        session_options: entry.session_options ?? {}
      });
      await this.refresh_server();
      report(page.t('status.modelReady', { model: entry.display_name }));
      page.log(page.status.text);
    } catch (error) {
      report(error.message, 'error');
      page.log(page.t('log.loadFailed', { message: error.message }));
      throw error;
    } finally {
      this.loading = false;
    }
  }

  async unload_model() {
    const { page } = this.#studio;
    const report = page.reporter('studio');
    if (!this.management) {
      report(page.t('status.unloadDisabled'), 'warning');
      return;
    }
    if (!this.selected) return;
    const name = this.current_model.display_name;
    this.loading = true;
    try {
      await post_json('/v1/models/unload', { id: this.selected_model_id });
      await this.refresh_server();
      const cleared = this.drop_unavailable_selection(true);
      report(page.t(cleared ? 'status.unloadedNoSelection' : 'status.unloaded', { model: name }));
      page.log(page.status.text);
    } catch (error) {
      report(error.message);
    } finally {
      this.loading = false;
    }
  }

  async toggle_model() {
    if (this.loading || !this.selected || this.path_exists === false) return;
    if (this.resident) await this.unload_model();
    else await this.load_model().catch(() => {});
  }

  // Format buttons: the q8 and fp16 choices of an entry, or every choice when it has neither.
  format_buttons(entry) {
    const choices = entry.install_packages ?? [];
    if (family_behaviour(entry.family).every_package_a_format) return choices.map((c) => ({ choice: c, label: c.label }));
    const q8 = choices.find((c) => c.format === 'gguf' && ['q8', 'q8_0'].includes(c.precision));
    const fp16 = choices.find((c) => c.format === 'gguf' && ['f16', 'fp16', 'bf16'].includes(c.precision));
    if (!q8 && !fp16) return choices.map((c) => ({ choice: c, label: c.label }));
    return [{ choice: q8, label: q8?.label ?? 'GGUF Q8' }, { choice: fp16, label: fp16?.label ?? 'GGUF FP16' }];
  }

  choice_resident(entry, choice) {
    const loaded = this.server_models.find((m) => m.id === entry.id && m.loaded);
    return !!(loaded && choice && choice_matches_loaded(choice, loaded.path, this.#studio.folders.models_root));
  }

  choice_available(entry, choice) {
    return !!choice && (this.choice_resident(entry, choice) || this.#studio.packages.package_sizes[choice.id]?.installed === true);
  }

  async press_format(entry, choice, label) {
    const { page, packages } = this.#studio;
    if (this.loading || !this.choice_available(entry, choice)) return;
    const report = page.reporter('studio');
    if (this.choice_resident(entry, choice)) {
      await this.unload_model();
      return;
    }
    packages.set_package_choice(entry, choice);
    await this.inspect_model_path();
    if (this.path_exists !== true) {
      report(page.t('status.formatMissing', { model: entry.display_name, format: label }), 'error');
      return;
    }
    await this.load_model().catch(() => {});
  }
}
