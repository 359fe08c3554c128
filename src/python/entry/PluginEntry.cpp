// Placeholder: plug-in entry points are added with the plug-in object.
