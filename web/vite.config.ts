import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// One HTML page, one script bundle, one style sheet: the server embeds dist/.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: { output: { manualChunks: undefined, inlineDynamicImports: true } },
  },
  test: { include: ['src/**/*.test.ts'], environment: 'node' },
});
