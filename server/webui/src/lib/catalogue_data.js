// The catalogue as this build carries it: the repository's family contracts, the studio presets and the
// parameter control table, compiled into the page.
import { family_map, studio_model_list } from './catalogue.js';
import presets from './presets.json';
import controls from './parameter_controls.json';

const contract_files = import.meta.glob('../../../../model_specs/*.json', { eager: true, import: 'default' });
const files_by_name = Object.fromEntries(
  Object.entries(contract_files).map(([path, record]) => [path.split('/').pop(), record])
);

export const CONTRACTS = family_map(files_by_name);
export const PRESETS = presets.models;
export const STUDIO_MODELS = studio_model_list(PRESETS, CONTRACTS);
export const PARAMETER_TABLE = controls;
