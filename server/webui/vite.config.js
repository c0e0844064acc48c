import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [sveltekit()],
  server: { fs: { allow: ['../../model_specs'] } },
  test: { include: ['tests/**/*.test.js'], environment: 'node' }
});
