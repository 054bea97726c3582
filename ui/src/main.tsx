import { render } from 'preact';
render(<h1>Velvane</h1>, document.getElementById('app')!);
