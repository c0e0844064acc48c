// Saved reference voices, kept only in this browser's IndexedDB: one store "voices" keyed by "id".

const DATABASE = 'mellorin-native-studio';
const STORE = 'voices';

function open_database() {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(DATABASE, 1);
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(STORE)) request.result.createObjectStore(STORE, { keyPath: 'id' });
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(new Error(request.error?.message || 'Could not open the voice library.'));
  });
}

// Runs one transaction; the database is closed once it completes.
async function with_store(mode, work) {
  const database = await open_database();
  return new Promise((resolve, reject) => {
    const transaction = database.transaction(STORE, mode);
    let result;
    const request = work(transaction.objectStore(STORE));
    request.onsuccess = () => (result = request.result);
    request.onerror = () => reject(new Error(request.error?.message || 'Voice library operation failed.'));
    transaction.oncomplete = () => {
      database.close();
      resolve(result);
    };
    transaction.onerror = transaction.onabort = () => {
      database.close();
      reject(new Error(transaction.error?.message || 'Voice library transaction failed.'));
    };
  });
}

export async function list_voices() {
  const records = (await with_store('readonly', (store) => store.getAll())) ?? [];
  return records.sort((a, b) => b.createdAt - a.createdAt);
}

export function save_voice(record) {
  return with_store('readwrite', (store) => store.put(record));
}

export function delete_voice(id) {
  return with_store('readwrite', (store) => store.delete(id));
}
