// Model paths: catalogue paths mapped onto the chosen models folder, and the comparisons between the
// paths the page asks for and the paths the server reports.

export function normalise_path(path) {
  return String(path ?? '').replace(/\\/g, '/').replace(/\/$/, '').toLowerCase();
}

// The server reports the path it resolved: a relative path it was given (a bundled model under
// "assets/framework", say) comes back joined onto one of its folders.
export function same_model_path(loaded_path, requested_path) {
  const loaded = normalise_path(loaded_path);
  const requested = normalise_path(requested_path);
  if (loaded === requested) return true;
  const relative = requested !== '' && !requested.startsWith('/') && !/^[a-z]:\//.test(requested);
  return relative && loaded.endsWith('/' + requested.replace(/^\.\//, ''));
}

export function resolve_models_path(path, models_root) {
  if (!models_root) return path;
  const forward = String(path).replace(/\\/g, '/');
  if (forward === 'models') return models_root;
  if (!forward.startsWith('models/')) return path;
  const separator = models_root.includes('\\') ? '\\' : '/';
  return models_root.replace(/[/\\]+$/, '') + separator + forward.slice('models/'.length).split('/').join(separator);
}

// Whether a model loaded from loaded_path comes from the package choice.
export function choice_matches_loaded(choice, loaded_path, models_root) {
  const loaded = normalise_path(loaded_path);
  if (loaded === normalise_path(resolve_models_path(choice.path, models_root))) return true;
  const relative = normalise_path(choice.path).replace(/^models\//, '');
  return loaded === relative || loaded.endsWith('/' + relative);
}
