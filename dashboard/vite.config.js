// The dashboard is served by the agent under /dashboard/, from its own origin
// only: no inline script or style, no module-preload polyfill, assets named
// by their content hash.
import { defineConfig } from "vite";

export default defineConfig({
  base: "/dashboard/",
  logLevel: "warn",
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    reportCompressedSize: false,
    emptyOutDir: true,
  },
});
