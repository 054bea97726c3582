/// <reference types="vite/client" />
declare const __VELVANE_UPDATE_URL__: string;
declare const __VELVANE_UPDATE_KEY__: string;
