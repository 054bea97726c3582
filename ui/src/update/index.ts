console.log('update');
