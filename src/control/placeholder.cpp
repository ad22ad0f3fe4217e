namespace parlotta {}
