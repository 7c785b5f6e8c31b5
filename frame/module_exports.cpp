// The loadable module is the whole module library; this unit only gives the link a source of its
// own. The exported symbols are listed in exports.map.
