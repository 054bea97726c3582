// Writes the platforms' marks into the page's output at build time, from the simple-icons
// package (so no brand artwork is kept by hand in the repository). Each mark becomes a
// small badge: the brand colour behind the glyph, the glyph in white or black, whichever
// reads better on that colour.
import type { Plugin } from 'vite';
import { siFacebook, siInstagram, siKick, siObsstudio, siTiktok, siTwitch, siVimeo, siYoutube } from 'simple-icons';

interface Icon {
  title: string;
  hex: string;
  path: string;
}

export const MARKS: Record<string, Icon> = {
  'youtube.svg': siYoutube,
  'facebook.svg': siFacebook,
  'instagram.svg': siInstagram,
  'tiktok.svg': siTiktok,
  'twitch.svg': siTwitch,
  'kick.svg': siKick,
  'vimeo.svg': siVimeo,
  'obsstudio.svg': siObsstudio,
};

function luminance(hex: string): number {
  const [r, g, b] = [0, 2, 4].map((k) => {
    const c = parseInt(hex.slice(k, k + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}

export function badge(icon: Icon): string {
  if (!/^[0-9A-Fa-f]{6}$/.test(icon.hex) || !/^[0-9A-Za-z .,\-]+$/.test(icon.path)) {
    throw new Error(`marks: unexpected data for ${icon.title}`);
  }
  const glyph = luminance(icon.hex) > 0.35 ? '#000000' : '#ffffff';
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">` +
    `<rect x="0.5" y="0.5" width="31" height="31" rx="7" fill="#${icon.hex}" stroke="#ffffff" stroke-opacity="0.18"/>` +
    `<path transform="translate(6 6) scale(0.8333)" fill="${glyph}" d="${icon.path}"/>` +
    `</svg>\n`
  );
}

export function marks(): Plugin {
  return {
    name: 'velvane-marks',
    // The development server answers the same paths as the built page.
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const name = req.url?.split('?')[0]?.slice(1) ?? '';
        const icon = MARKS[name];
        if (!icon) return next();
        res.setHeader('Content-Type', 'image/svg+xml');
        res.end(badge(icon));
      });
    },
    generateBundle() {
      for (const [fileName, icon] of Object.entries(MARKS)) {
        this.emitFile({ type: 'asset', fileName, source: badge(icon) });
      }
    },
  };
}
