import adapter from '@sveltejs/adapter-static';

// One self-contained index.html: inline script and style, hash routing, nothing loaded by URL.
const out = process.env.MELLORIN_WEBUI_OUT || 'build';

export default {
  kit: {
    adapter: adapter({ pages: out, assets: out }),
    output: { bundleStrategy: 'inline' },
    router: { type: 'hash' }
  }
};
