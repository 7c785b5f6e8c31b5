# The reference values of MonotoneReg.DrawsAndImputedValuesEqualAnIndependentReimplementation
# (sequential/monotone_test.cpp), run once with python3 and numpy.
# Independent reimplementation: the stream (x := 397204094 x mod 2^31-1, u = x / (2^31-1)),
# Box-Muller cosine normals, Cheng's gamma for shape > 1, and the REG draws of two variables.
import numpy as np, csv, math
M=2147483647
class S:
    def __init__(s,seed): s.x=seed
    def uni(s):
        s.x=(397204094*s.x)%M; return s.x/2147483647.0
    def nor(s):
        u1=s.uni(); u2=s.uni(); return math.sqrt(-2*math.log(u1))*math.cos(6.283185307179586*u2)
    def gam(s,a):
        b=1/math.sqrt(2*a-1); c=a-1.3862943611198906; d=a+1/b
        while True:
            u1=s.uni(); u2=s.uni()
            v=b*math.log(u1/(1-u1)); x=a*math.exp(v)
            if math.log(u1*u1*u2) <= (c-x)+v*d: return x
DATA='''x,g,f,y,z
0.5,a,1,2.1,1.3
1.2,b,2,2.9,0.4
-0.3,c,1,0.4,-0.2
2.0,a,1,4.8,2.2
0.8,b,3,2.2,0.9
-1.1,c,1,-0.9,-1.4
1.5,a,2,3.9,1.1
0.1,b,1,1.0,0.3
-0.6,c,2,-0.2,
1.9,b,1,3.7,
0.7,a,1,,
-0.4,c,2,,
1.1,b,1,,
'''
import io
rows=list(csv.DictReader(io.StringIO(DATA)))
f=np.array([float(r['f']) for r in rows])
def col(n): return np.array([float(r[n]) if r[n] else np.nan for r in rows])
x=col('x'); y=col('y'); z=col('z'); g=[r['g'] for r in rows]
def std(v):
    o=~np.isnan(v); e=np.repeat(v[o],f[o].astype(int)); m=e.mean(); s=e.std(ddof=1)
    return (v-m)/s, m, s
xs,_,_=std(x); ys,my,sy=std(y); zs,mz,sz=std(z)
G=np.array([[1,0] if a=='a' else [0,1] if a=='b' else [-1,-1] for a in g],float)
order=list(range(13))  # sorted order: complete, then z missing, then y and z missing
def fit(X,v):
    o=~np.isnan(v); Xo=X[o]; w=f[o]
    A=Xo.T@(w[:,None]*Xo); inv=np.linalg.inv(A); b=inv@(Xo.T@(w*v[o]))
    r=v[o]-Xo@b; df=w.sum()-X.shape[1]; s2=(w*r*r).sum()/df
    return b,s2,inv,df
st=S(17)
out={}
fits={}
for m in (1,2):
    yv=ys.copy(); zv=zs.copy()
    for name,v,X in (('y',yv,None),('z',zv,None)):
        X=np.column_stack([np.ones(13),xs,G]) if name=='y' else np.column_stack([np.ones(13),xs,G,yv])
        if m==1: fits[name]=fit(X,v)
        b,s2,inv,df=fits[name]
        gg=st.gam(df/2); sigma=math.sqrt(df*s2/(2*gg))
        L=np.linalg.cholesky(inv); K=len(b)
        e=np.array([st.nor() for _ in range(K)])
        bs=b+sigma*(L@e)
        for i in order:
            if np.isnan(v[i]):
                v[i]=X[i]@bs+sigma/math.sqrt(f[i])*st.nor()
        out[(m,name)]=(sigma,bs,v.copy())
    for name,v,mm,ss in (('y',yv,my,sy),('z',zv,mz,sz)):
        pass
np.set_printoptions(precision=17)
for m in (1,2):
    for name,mm,ss in (('y',my,sy),('z',mz,sz)):
        sigma,bs,v=out[(m,name)]
        print(m,name,'sigma',repr(sigma)); print('  beta',[repr(t) for t in bs])
        miss=np.isnan(y if name=='y' else z)
        print('  imputed (data scale)',[repr(t*ss+mm) for t in v[miss]])
