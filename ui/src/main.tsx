import { render } from 'preact';
import './base.css';
import { Controller } from './controller';
import { App } from './view/App';

const ctrl = new Controller();
render(<App ctrl={ctrl} />, document.getElementById('app')!);
ctrl.start();
