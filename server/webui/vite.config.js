import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [sveltekit()],
  server: { fs: { allow: ['../../model_specs'] } },
  // The stores run under Svelte's browser runtime in tests, as they do in the page.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: { include: ['tests/**/*.test.js', 'src/**/*.test.js'], environment: 'node' }
});
