/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The desktop app serves the build from its own URI scheme, so every asset URL must be relative.
// `npm run dev` forwards the bridge to a running dev server (TARN_DEVSERVER, e.g. http://127.0.0.1:8080).
declare const process: { env: Record<string, string | undefined> };
const devServer = process.env.TARN_DEVSERVER;

export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 5000,
  },
  server: devServer
    ? {
        proxy: {
          '/bridge': { target: devServer, changeOrigin: false },
          '/sim': { target: devServer, changeOrigin: false },
        },
      }
    : undefined,
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['./src/testSetup.ts'],
    // MUI in jsdom is slow on a busy 2-core machine; this is a hang guard, not a speed goal.
    testTimeout: 30000,
  },
});
